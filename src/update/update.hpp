// The update step: routing by device kind, the top-level step and the two screen handlers.
#pragma once

#include "update/app.hpp"
#include "update/effects.hpp"

namespace velt {

void update(App& app, const Message& message, Effects& fx);
// Port choice, refresh, device choice and the keep-alive ping and toggle.
void update_top(App& app, const Message& message, Effects& fx);
void update_kvl(App& app, const KvLMessage& message, Effects& fx);
void update_kvr(App& app, const KvRMessage& message, Effects& fx);

}  // namespace velt

// The views: pure functions from the state to the widget tree.
#pragma once

#include "ui/element.hpp"
#include "update/app.hpp"

namespace velt::ui {

// The whole window content: header and device area.
Element view(const App& app);
// The device areas.
Element kvl_screen(const App& app);
Element kvr_screen(const App& app);

}  // namespace velt::ui

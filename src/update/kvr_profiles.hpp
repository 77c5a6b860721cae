// The reader screen's profile buttons: one cell or all cells exported to and imported from
// profile files, with the window's file choosers and warnings.
#pragma once

#include <cstddef>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/kv_r/cells/profile.hpp"

namespace velt::kvr {

void export_cell(App& app, std::size_t position, Effects& fx);
void import_cell(App& app, std::size_t position, Effects& fx);
void export_all_cells(App& app, Effects& fx);
void import_all_cells(App& app, Effects& fx);

}  // namespace velt::kvr

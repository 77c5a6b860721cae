// The reader screen's profile buttons: one cell or all cells exported to and imported from
// profile files, with the window's file choosers and warnings.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/kv_r/cells/profile.hpp"

namespace velt::kvr {

// The question asked before a per-cell export replaces the files of these names.
std::string replace_files_question(const std::vector<std::string>& names);

void export_cell(App& app, std::size_t position, Effects& fx);
void import_cell(App& app, std::size_t position, Effects& fx);
void export_all_cells(App& app, Effects& fx);
void import_all_cells(App& app, Effects& fx);
// A whole profile's text replaces the screen's cells as import_all_cells does with a file;
// false, with a warning and the cells unchanged, when the text is no profile or holds more
// cells than the reader.
bool load_all_cells_text(App& app, const std::string& text, Effects& fx);

}  // namespace velt::kvr

// Cell profile files: one cell or all cells as JSON, and the four import/export procedures.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/files.hpp"
#include "utils/kv_r/cells/cell.hpp"
#include "utils/result.hpp"

namespace velt::kvr {

inline constexpr std::uintmax_t kMaxProfileSize = 1024 * 1024;

std::string cell_document(const WriteCellData& cell);
std::string all_cells_document(const std::vector<WriteCellData>& cells);
Result<WriteCellData, std::string> parse_cell_document(std::string_view text);
Result<std::vector<WriteCellData>, std::string> parse_all_cells_document(std::string_view text);

// "Офис-MIFARE_DESFire.json", "cell_3_125_кГц.json" (number counted from 1).
std::string proposed_cell_file_name(const WriteCellData& cell, std::size_t number);
// The names of the per-cell export, in list order: distinct within the one folder, letter case
// not counting ("Door-125_кГц.json", then "door-125_кГц (2).json").
std::vector<std::string> per_cell_file_names(const std::vector<WriteCellData>& cells);
// The question asked before a per-cell export replaces files that already exist.
std::string replace_files_question(const std::vector<std::string>& names);

// A profile that holds a key is written owner-only; others with the default permissions.
FileAccess profile_file_access(std::span<const WriteCellData> cells);

void export_cell(App& app, std::size_t position, Effects& fx);
void import_cell(App& app, std::size_t position, Effects& fx);
void export_all_cells(App& app, Effects& fx);
void import_all_cells(App& app, Effects& fx);

}  // namespace velt::kvr

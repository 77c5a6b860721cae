// Cell profile files: one cell or all cells as JSON, and the proposed file names.
#pragma once

#include <span>
#include <string>
#include <vector>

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

// A profile that holds a key is written owner-only; others with the default permissions.
FileAccess profile_file_access(std::span<const WriteCellData> cells);

// A profile file's text: read whole, refusing files larger than kMaxProfileSize.
Result<std::string, std::string> read_profile_text(const std::string& path);
// A proposed name is one plain component of the chosen folder, never a path of its own.
bool is_plain_file_name(const std::string& name);

// The cells of a profile file of either form: a list of cells, or one cell.
Result<std::vector<WriteCellData>, std::string> parse_profile(std::string_view text);
// Each cell numbered by its list position, as the reader stores it.
void number_cells(std::vector<WriteCellData>& cells);

}  // namespace velt::kvr

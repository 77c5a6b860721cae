/*
 * Exports and imports cell profiles as JSON files through the window's file choosers. Each action
 * maps every failure, whether a false return, a failed result or a thrown std::exception, to one
 * fixed warning. One cell is handled by its position. The whole list goes to one document or to
 * one file per cell in a chosen folder. Importing the whole list goes through load_all_cells_text,
 * which also resets the selection and the last index.
 */
#include "update/kvr_profiles.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "utils/files.hpp"

namespace velt::kvr {
namespace {

const FileFilter kJsonFilter{"JSON", "json"};
constexpr const char* kAllCellsFileName = "all_cells.json";

constexpr const char* kExportCellFailed = "Ошибка экспорта профиля ячейки";
constexpr const char* kImportCellFailed = "Ошибка импорта профиля ячейки";
constexpr const char* kExportAllFailed = "Ошибка экспорта всех ячеек";
constexpr const char* kExportEachFailed = "Ошибка экспорта ячеек по отдельности";
constexpr const char* kImportAllFailed = "Ошибка импорта всех ячеек";

}  // namespace

// Each name follows a newline. With names {"a.json","b.json"}, the header's own newline and the
// first added one leave a blank line, the two names follow on their own lines, and the question
// comes after another blank line.
std::string replace_files_question(const std::vector<std::string>& names) {
  std::string text = "В выбранной папке уже есть файлы с такими именами:\n";
  for (const std::string& name : names) text += "\n" + name;
  return text + "\n\nЗаменить их?";
}

void export_cell(App& app, std::size_t position, Effects& fx) {
  // A position past the list returns with no dialog and no warning.
  if (position >= app.cells.size()) return;
  try {
    const WriteCellData& cell = app.cells[position];
    const auto path =
        fx.dialogs.save_file("", proposed_cell_file_name(cell, position + 1), kJsonFilter);
    if (!path) return;
    // The one cell is passed as a span of length 1, matching the whole-list calls that pass
    // app.cells.
    if (!write_file_atomically(*path, cell_document(cell), profile_file_access({&cell, 1})))
      fx.dialogs.show_warning(kExportCellFailed);
  } catch (const std::exception&) {
    fx.dialogs.show_warning(kExportCellFailed);
  }
}

void import_cell(App& app, std::size_t position, Effects& fx) {
  try {
    const auto path = fx.dialogs.open_file("", kJsonFilter);
    if (!path) return;
    auto text = read_profile_text(*path);
    // A failed read is turned into a failed parse result carrying the read's error, so the single
    // check below covers both.
    auto cell =
        text ? parse_cell_document(*text) : Result<WriteCellData, std::string>(fail(text.error()));
    if (!cell) {
      fx.dialogs.show_warning(kImportCellFailed);
      return;
    }
    (void)place_loaded_cell(app.cells, position, std::move(*cell));
  } catch (const std::exception&) {
    fx.dialogs.show_warning(kImportCellFailed);
  }
}

void export_all_cells(App& app, Effects& fx) {
  // An empty list asks nothing, not even the export mode.
  if (app.cells.empty()) return;
  // Any mode other than the two handled below ends the export with nothing written.
  const ExportMode mode = fx.dialogs.ask_export_mode();
  if (mode == ExportMode::SingleFile) {
    try {
      const auto path = fx.dialogs.save_file("", kAllCellsFileName, kJsonFilter);
      if (!path) return;
      if (!write_file_atomically(*path, all_cells_document(app.cells),
                                 profile_file_access(app.cells))) {
        fx.dialogs.show_warning(kExportAllFailed);
      }
    } catch (const std::exception&) {
      fx.dialogs.show_warning(kExportAllFailed);
    }
  } else if (mode == ExportMode::FilePerCell) {
    try {
      const auto folder = fx.dialogs.pick_folder(kJsonFilter);
      if (!folder) return;
      // The folder and names are UTF-8 text. They are joined as filesystem paths and turned back
      // to UTF-8 for the writer.
      const std::filesystem::path base = path_from_utf8(*folder);
      const std::vector<std::string> names = per_cell_file_names(app.cells);
      // One question before anything is replaced; No writes nothing.
      const std::vector<std::string> present = names_present(*folder, names);
      if (!present.empty() && !fx.dialogs.ask_yes_no(replace_files_question(present))) return;
      for (std::size_t k = 0; k < app.cells.size(); ++k) {
        const WriteCellData& cell = app.cells[k];
        // The first name that is not a plain file name, or the first failed write, stops the loop
        // with one warning. If cell 2 fails, the files of cells 0 and 1 stay written.
        if (!is_plain_file_name(names[k]) ||
            !write_file_atomically(path_to_utf8(base / path_from_utf8(names[k])),
                                   cell_document(cell), profile_file_access({&cell, 1}))) {
          fx.dialogs.show_warning(kExportEachFailed);
          return;
        }
      }
    } catch (const std::exception&) {
      fx.dialogs.show_warning(kExportEachFailed);
    }
  }
}

void import_all_cells(App& app, Effects& fx) {
  try {
    const auto path = fx.dialogs.open_file("", kJsonFilter);
    if (!path) return;
    auto text = read_profile_text(*path);
    if (!text) {
      fx.dialogs.show_warning(kImportAllFailed);
      return;
    }
    // Its bool is not needed here, since it shows its own warning on failure.
    load_all_cells_text(app, *text, fx);
  } catch (const std::exception&) {
    fx.dialogs.show_warning(kImportAllFailed);
  }
}

bool load_all_cells_text(App& app, const std::string& text, Effects& fx) {
  try {
    auto cells = parse_all_cells_document(text);
    // More cells than the reader holds could be neither shown nor saved: refused whole.
    if (!cells || !replace_with_loaded_cells(app.cells, std::move(*cells))) {
      fx.dialogs.show_warning(kImportAllFailed);
      return false;
    }
    // After a replace, the first cell is selected and the last index points at the final position.
    // With 3 loaded cells, last_cell_index is 2 and selected_cell is 0; an empty profile only
    // drops the selection.
    if (app.cells.empty()) {
      app.selected_cell.reset();
    } else {
      app.last_cell_index = app.cells.size() - 1;
      app.selected_cell = 0;
    }
    return true;
  } catch (const std::exception&) {
    fx.dialogs.show_warning(kImportAllFailed);
    return false;
  }
}

}  // namespace velt::kvr

#include "update/kvr_cells.hpp"

#include <string>

namespace velt::kvr {
namespace {

constexpr const char* kSaveQuestion =
    "Вы уверены, что хотите сохранить изменения? Данные прошлой конфигураци будут утеряны";
constexpr const char* kClearQuestion = "Вы уверены, что хотите очистить все ячейки?";

Notice warnings(Effects& fx) {
  return [&fx](const std::string& text) { fx.dialogs.show_warning(text); };
}

}  // namespace

Result<EncodedCell, ProtocolError> encode_cell(const WriteCellData& cell, Effects& fx) {
  return encode_cell(cell, fx.trace, warnings(fx));
}

void save_cells(App& app, Effects& fx) {
  if (const auto untyped = first_untyped_cell(app.cells)) {
    fx.dialogs.show_warning(untyped_cell_text(*untyped));
    return;
  }
  auto encoded = encode_cells(app.cells, fx.trace, warnings(fx));
  if (!encoded) {
    fx.dialogs.show_warning(save_error_text(encoded.error()));
    return;
  }
  if (!fx.dialogs.ask_yes_no(kSaveQuestion)) return;
  const SaveReport report = write_cells(
      fx.link, fx.trace, encoded.value(), app.cell_status,
      [&fx](const CellFailure& failure) { fx.dialogs.show_warning(save_error_text(failure)); });
  app.cell_status = report.status;
}

void refresh_cell_status(App& app, Effects& fx) {
  probe_cells(fx.link, fx.trace, app.cell_status, "Final ");
}

void clear_reader_cells(App& app, Effects& fx) {
  if (!fx.dialogs.ask_yes_no(kClearQuestion)) return;
  clear_cells(fx.link, fx.trace);
  refresh_cell_status(app, fx);
}

}  // namespace velt::kvr

#include "update/kvr_cells.hpp"

#include <string>

#include "update/registry_records.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt::kvr {
namespace {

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
  if (!fx.dialogs.ask_yes_no(kSaveCellsQuestion)) return;
  const SaveReport report = write_cells(
      fx.link, fx.trace, encoded.value(), app.cell_status,
      [&fx](const CellFailure& failure) { fx.dialogs.show_warning(save_error_text(failure)); });
  app.cell_status = report.status;
  // What the reader now holds; a save undone by the clear after a failure leaves it empty.
  if (report.failure && report.cleared_after_failure) {
    record_reader_write(app, fx, registry::ReaderWriteKind::ClearCells, {});
  } else if (!report.failure || !report.confirmed.empty()) {
    record_reader_write(app, fx, registry::ReaderWriteKind::SaveCells, report.confirmed);
  }
  // A save that failed has said so. Otherwise the closing read of the slots decides: a read
  // that could not be made is named, and so is every slot that differs from the list, so
  // nobody takes the save for complete.
  if (report.failure) return;
  if (report.refresh_error) {
    fx.dialogs.show_warning(reader_failure_text(*report.refresh_error));
    return;
  }
  if (const std::string text = mismatch_text(report); !text.empty()) {
    fx.dialogs.show_warning(text);
  }
}

Status<TransportError> refresh_cell_status(App& app, Effects& fx) {
  return probe_cells(fx.link, fx.trace, app.cell_status, "Final ");
}

// A port error at the clear or in the refresh after it ends the clear with its own text.
void clear_reader_cells(App& app, Effects& fx) {
  if (!fx.dialogs.ask_yes_no(kClearQuestion)) return;
  if (auto cleared = clear_cells(fx.link, fx.trace); !cleared) {
    fx.trace << transport_error_line(cleared.error()) << "\n";
    fx.dialogs.show_warning(reader_failure_text(cleared.error()));
    return;
  }
  record_reader_write(app, fx, registry::ReaderWriteKind::ClearCells, {});
  // The probe has traced its port error.
  if (auto refreshed = refresh_cell_status(app, fx); !refreshed) {
    fx.dialogs.show_warning(reader_failure_text(refreshed.error()));
  }
}

}  // namespace velt::kvr

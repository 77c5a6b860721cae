#include "update/registry_records.hpp"

#include "utils/kv_r/cells/profile.hpp"
#include "utils/kv_r/osdp.hpp"

namespace velt {

void record_handle_read(App& app, Effects& fx, const std::optional<std::string>& backup_file) {
  app.pending_revokes.clear();
  app.handle_unnamed = app.device_text.value_or("").empty();
  if (fx.registry == nullptr) return;
  const registry::HandleRead read = registry::handle_read(
      app.memory_image, app.selected_port.value_or(""), app.device_name.value_or(""),
      app.device_text.value_or(""), registry::iso_time(fx.local_time()), backup_file);
  if (auto recorded = fx.registry->handle_read(read)) {
    app.pending_revokes = std::move(recorded->pending_revokes);
  }
  app.registry_waiting = fx.registry->waiting();
}

void record_reader_write(App& app, Effects& fx, registry::ReaderWriteKind kind,
                         const std::vector<std::size_t>& confirmed) {
  if (fx.registry == nullptr) return;
  registry::ReaderWrite write;
  write.port = app.selected_port.value_or("");
  write.identification = app.device_name.value_or("");
  write.osdp_address = app.osdp_settings.device_address;
  if (app.osdp_settings.baud_index < kvr::kBaudRates.size()) {
    write.osdp_baud = kvr::kBaudRates[app.osdp_settings.baud_index];
  }
  write.time = registry::iso_time(fx.local_time());
  write.kind = kind;
  if (kind == registry::ReaderWriteKind::SaveCells) {
    write.profile = kvr::all_cells_document(app.cells);
  }
  write.confirmed = confirmed;
  fx.registry->reader_write(write);
  app.registry_waiting = fx.registry->waiting();
}

}  // namespace velt

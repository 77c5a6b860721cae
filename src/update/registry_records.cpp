/*
 * Turns a handle memory read or a reader write into a registry record. Both functions return early
 * when Effects has no registry. After each record they copy the registry's waiting() state into
 * app.registry_waiting. Port, identification and time are taken from App and the effects clock at
 * the moment of the call.
 */
#include "update/registry_records.hpp"

#include "utils/kv_r/cells/profile.hpp"
#include "utils/kv_r/osdp.hpp"

namespace velt {

std::optional<registry::ReadRecorded> record_handle_read(
    App& app, Effects& fx, ByteView image, const std::optional<std::string>& device_text,
    const std::optional<std::string>& backup_file, std::optional<std::int64_t> known_handle) {
  // These two fields are set before the registry check, so a read with no registry still drops old
  // revokes and updates handle_unnamed.
  app.pending_revokes.clear();
  app.handle_unnamed = device_text.value_or("").empty();
  if (fx.registry == nullptr) return std::nullopt;
  registry::HandleRead read = registry::handle_read(
      image, app.selected_port.value_or(""), app.device_name.value_or(""), device_text.value_or(""),
      registry::iso_time(fx.local_time()), backup_file);
  read.known_handle = known_handle;
  auto recorded = fx.registry->handle_read(read);
  // Pending revokes come only from a record that succeeded; otherwise the list stays empty.
  if (recorded) app.pending_revokes = recorded->pending_revokes;
  app.registry_waiting = fx.registry->waiting();
  return recorded;
}

void record_reader_write(App& app, Effects& fx, registry::ReaderWriteKind kind,
                         const std::vector<std::size_t>& confirmed) {
  if (fx.registry == nullptr) return;
  registry::ReaderWrite write;
  write.port = app.selected_port.value_or("");
  write.identification = app.device_name.value_or("");
  write.osdp_address = app.osdp_settings.device_address;
  // An out-of-range baud index leaves osdp_baud at its default instead of indexing past
  // kBaudRates.
  if (app.osdp_settings.baud_index < kvr::kBaudRates.size()) {
    write.osdp_baud = kvr::kBaudRates[app.osdp_settings.baud_index];
  }
  write.time = registry::iso_time(fx.local_time());
  write.kind = kind;
  // Only a save carries the screen's cells as a profile document; a clear or an OSDP write records
  // none.
  if (kind == registry::ReaderWriteKind::SaveCells) {
    write.profile = kvr::all_cells_document(app.cells);
  }
  write.confirmed = confirmed;
  fx.registry->reader_write(write);
  app.registry_waiting = fx.registry->waiting();
}

}  // namespace velt

#include "update/kvl_backups.hpp"

#include "utils/backups.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/settings.hpp"
#include "utils/port_name.hpp"

namespace velt::kvl {

std::optional<std::string> keep_dump(App& app, Effects& fx, ByteView dump) {
  if (app.backup_folder.empty()) return std::nullopt;
  const Bytes image = full_memory_image(dump);
  const backups::Source source{app.device_text.value_or(""), app.device_name.value_or(""),
                               app.selected_port.value_or("")};
  auto stored = backups::store_backup(app.backup_folder, image, source, fx.local_time());
  if (stored) {
    if (stored->added) fx.trace << backups::backup_named_text(stored->path) << "\n";
    return stored->path;
  }
  const std::string text = backups::backup_failed_text(stored.error());
  fx.trace << text << "\n";
  if (!app.backup_warning_shown) {
    app.backup_warning_shown = true;
    fx.dialogs.show_warning(text);
  }
  return std::nullopt;
}

std::optional<std::string> backup_of_port(const App& app, const std::optional<std::string>& port) {
  if (app.backup_folder.empty()) return std::nullopt;
  auto entries = backups::load_backups(app.backup_folder);
  if (!entries) return std::nullopt;
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (same_port(it->port, port.value_or(""))) return backups::backup_path(app.backup_folder, *it);
  }
  return std::nullopt;
}

void show_backups(App& app, Effects& fx) {
  std::vector<backups::Entry> entries;
  if (!app.backup_folder.empty()) {
    auto loaded = backups::load_backups(app.backup_folder);
    if (!loaded) {
      fx.trace << kBackupListFailedWarning << ": " << loaded.error() << "\n";
      fx.dialogs.show_warning(kBackupListFailedWarning);
      return;
    }
    entries = backups::newest_first(loaded.value());
  }
  std::optional<backups::Handle> connected;
  if (app.connected && app.device_kind == DeviceKind::KvL && app.selected_port) {
    connected = backups::Handle{app.device_text.value_or(""), *app.selected_port};
  }
  const auto chosen = fx.dialogs.choose_backup(entries, connected, app.backup_folder);
  if (!chosen || *chosen >= entries.size()) return;
  const backups::Entry& entry = entries[*chosen];
  auto image = backups::read_backup(app.backup_folder, entry);
  if (!image || image->size() < kSettingsSize) {
    fx.trace << kBackupOpenFailedWarning << ": " << (image ? entry.file : image.error()) << "\n";
    fx.dialogs.show_warning(kBackupOpenFailedWarning);
    return;
  }
  fx.trace << "Открыта резервная копия " << entry.file << "\n";
  app.memory_image = std::move(image.value());
  // As if dumped from that handle: the upload guard and the screen treat it so.
  app.image_source = ImageSource{canonical_port_name(entry.port), entry.device_text};
  app.image_from_file = false;
  app.admin_pin_text = admin_pin_from_image(app.memory_image);
  app.device_kind = DeviceKind::KvL;
}

}  // namespace velt::kvl

/*
 * Stores images read from the handle as backups in the app's backup folder, using an index
 * obtained through the registry, and opens a chosen backup as the screen's image. keep_dump and
 * keep_region both go through keep, which traces each outcome and shows a failure box only once
 * per run. show_backups loads the entries and sorts them newest first, lets the dialog pick one,
 * then replaces the image, its source, the PIN text and the device kind.
 */
#include "update/kvl_backups.hpp"

#include <algorithm>

#include "utils/backups.hpp"
#include "utils/clock.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/kv_l/settings.hpp"
#include "utils/port_name.hpp"
#include "utils/registry/backup_index.hpp"

namespace velt::kvl {

namespace {

// Keeps `image` as read from the handle on the selected port; the backup that holds it.
std::optional<std::string> keep(App& app, Effects& fx, ByteView image,
                                const std::optional<std::string>& device_text) {
  // An empty backup folder means backups are off: nothing is stored, traced or warned about.
  if (app.backup_folder.empty()) return std::nullopt;
  const backups::Source source{device_text.value_or(""), app.device_name.value_or(""),
                               app.selected_port.value_or("")};
  auto index = registry::backup_index(app.backup_folder, fx.registry);
  auto stored = backups::store_backup(app.backup_folder, *index, image, source, fx.local_time());
  if (stored) {
    // Only a newly added file is traced. When an identical image was stored before, its path is
    // still returned, without a trace line.
    if (stored->added) fx.trace << backups::backup_named_text(stored->path) << "\n";
    return stored->path;
  }
  const std::string text = backups::backup_failed_text(stored.error());
  fx.trace << text << "\n";
  // The flag limits the warning box to once per run, while every failure is still traced.
  if (!app.backup_warning_shown) {
    app.backup_warning_shown = true;
    fx.dialogs.show_warning(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> keep_dump(App& app, Effects& fx, ByteView dump) {
  return keep(app, fx, full_memory_image(dump), app.device_text);
}

std::optional<std::string> keep_region(App& app, Effects& fx, ByteView region,
                                       const std::optional<std::string>& device_text) {
  return keep(app, fx, region_of(region), device_text);
}

ImageSource source_of_read(const App& app, Effects& fx, ByteView image) {
  // backup_file is none because this image comes from the device, not from a stored backup.
  return ImageSource{app.selected_port, app.device_text, region_of(image),
                     format_time(fx.local_time(), backups::kTimePattern), std::nullopt};
}

void show_backups(App& app, Effects& fx) {
  std::vector<backups::Entry> entries;
  // With no backup folder the list opens empty instead of failing.
  if (!app.backup_folder.empty()) {
    auto index = registry::backup_index(app.backup_folder, fx.registry);
    auto loaded = backups::load_backups(app.backup_folder, *index);
    if (!loaded) {
      fx.trace << kBackupListFailedWarning << ": " << loaded.error() << "\n";
      fx.dialogs.show_warning(kBackupListFailedWarning);
      return;
    }
    entries = backups::newest_first(loaded.value());
  }
  std::optional<backups::Handle> connected;
  // The list is narrowed to the connected handle only when a KV-L device is connected on a known
  // port.
  if (app.connected && app.device_kind == DeviceKind::KvL && app.selected_port) {
    connected = backups::Handle{app.device_text.value_or(""), *app.selected_port};
  }
  const auto chosen = fx.dialogs.choose_backup(entries, connected, app.backup_folder);
  // A position outside the entries is handled like a closed list.
  if (!chosen || *chosen >= entries.size()) return;
  const backups::Entry& entry = entries[*chosen];
  auto image = backups::read_backup(app.backup_folder, entry);
  // A backup shorter than the settings block is rejected before admin_pin_from_image reads it,
  // which is the same size check mem_dump makes. The trace names the file when the read worked, or
  // gives the read error otherwise.
  if (!image || image->size() < kSettingsSize) {
    fx.trace << kBackupOpenFailedWarning << ": " << (image ? entry.file : image.error()) << "\n";
    fx.dialogs.show_warning(kBackupOpenFailedWarning);
    return;
  }
  fx.trace << "Открыта резервная копия " << entry.file << "\n";
  app.memory_image = std::move(image.value());
  // As if dumped from that handle: the upload guard and the screen treat it so.
  app.image_source = ImageSource{canonical_port_name(entry.port), entry.device_text,
                                 region_of(app.memory_image), entry.time, entry.file};
  // Cleared because the image now counts as dumped. Only the imports set this flag.
  app.image_from_file = false;
  app.admin_pin_text = admin_pin_from_image(app.memory_image);
  app.device_kind = DeviceKind::KvL;
}

}  // namespace velt::kvl

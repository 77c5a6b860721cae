/*
 * Lists, finds and writes the automatic memory backups kept in a folder, and each step reads the
 * folder's index afresh through registry::backup_index and backups::load_backups. list_backups
 * filters the loaded entries by port and device text and prints them newest first, as text or as
 * JSON. restore_file and backup_entry_of map a name or a path back to an index entry, and
 * kept_region_backup reads that entry's image only when its size is kvl::kRegionSize. DumpKeeper
 * ties a run's reads to the folder and the registry: keep stores the image first, then passes the
 * stored path, or none, into the registry's record.
 */
#include "cli/backups.hpp"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "utils/backups.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/port_name.hpp"
#include "utils/registry/backup_index.hpp"
#include "utils/registry/records.hpp"

namespace velt::cli {

std::string backup_line(const std::string& folder, const backups::Entry& entry) {
  // The port is shown in its canonical spelling, so one port reads the same whatever spelling
  // recorded it.
  return entry.time + "  " + entry.device_text + "  " + canonical_port_name(entry.port) + "  " +
         std::to_string(entry.size) + " байт  " + backups::backup_path(folder, entry);
}

int list_backups(const Request& request, Environment& env) {
  // Without a folder there is no index to open, so the command fails before touching the registry.
  if (env.backup_folder.empty()) {
    env.err << "velt-cli: папка резервных копий неизвестна\n";
    return 1;
  }
  auto index = registry::backup_index(env.backup_folder, env.registry);
  auto loaded = backups::load_backups(env.backup_folder, *index);
  if (!loaded) {
    env.err << "velt-cli: не удалось прочитать список резервных копий: " << loaded.error() << "\n";
    return 1;
  }
  std::size_t shown = 0;
  for (const backups::Entry& e : backups::newest_first(loaded.value())) {
    // A backup recorded under another spelling of the port is still this port's.
    if (!request.ports.empty() && !same_port(e.port, request.ports.front())) continue;
    if (request.device_text && e.device_text != *request.device_text) continue;
    ++shown;
    if (request.json) {
      // The index's entry, with the file's whole path.
      nlohmann::ordered_json j = backups::entry_json(e);
      j["file"] = backups::backup_path(env.backup_folder, e);
      j["port"] = canonical_port_name(e.port);
      // The replace handler turns invalid UTF-8 in a field into a replacement character instead of
      // throwing, so one bad entry cannot stop the listing.
      env.out << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    } else {
      env.out << backup_line(env.backup_folder, e) << "\n";
    }
  }
  // An empty result still returns 0; the notice goes to the error stream, which keeps standard
  // output to entries only.
  if (shown == 0) env.err << "velt-cli: резервных копий нет (" << env.backup_folder << ")\n";
  env.out << std::flush;
  return 0;
}

std::string restore_file(const std::string& given, const std::string& folder,
                         registry::Recorder* registry) {
  std::error_code error;
  const std::filesystem::path path = path_from_utf8(given);
  // The name is returned unchanged when there is no folder, it is empty, something already exists
  // there, or it has a folder part: "old/a.bin" is never looked up, and an existing file wins over
  // a backup of the same name.
  if (folder.empty() || given.empty() || std::filesystem::exists(path, error) ||
      path.has_parent_path()) {
    return given;
  }
  auto index = registry::backup_index(folder, registry);
  auto loaded = backups::load_backups(folder, *index);
  // An unreadable index leaves the name as given, so the later read reports on that path.
  if (!loaded) return given;
  for (const backups::Entry& e : loaded.value()) {
    // Matched by the recorded file name exactly; the first matching entry wins.
    if (e.file == given) return backups::backup_path(folder, e);
  }
  return given;
}

std::optional<backups::Entry> backup_entry_of(const std::string& path, const std::string& folder,
                                              registry::Recorder* registry) {
  if (folder.empty()) return std::nullopt;
  auto index = registry::backup_index(folder, registry);
  auto loaded = backups::load_backups(folder, *index);
  if (!loaded) return std::nullopt;
  std::error_code error;
  for (const backups::Entry& e : loaded.value()) {
    // equivalent compares the files themselves, so a relative path or another spelling of the same
    // backup still matches; when it fails, for example because a file is missing, it yields false
    // and the loop goes on.
    if (std::filesystem::equivalent(path_from_utf8(path),
                                    path_from_utf8(backups::backup_path(folder, e)), error)) {
      return e;
    }
  }
  return std::nullopt;
}

std::optional<Bytes> kept_region_backup(const std::string& path, const std::string& folder,
                                        registry::Recorder* registry) {
  const auto entry = backup_entry_of(path, folder, registry);
  // A backup of any other size, such as a read of the whole memory, is never offered as a restore
  // image.
  if (!entry || entry->size != kvl::kRegionSize) return std::nullopt;
  auto image = backups::read_backup(folder, *entry);
  if (!image) return std::nullopt;
  return std::move(image.value());
}

DumpKeeper::DumpKeeper(const Request& request, Environment& env, std::ostream& trace)
    : env_(env), trace_(trace), folder_(request.no_backup ? std::string() : env.backup_folder) {}

std::optional<std::string> DumpKeeper::keep(const std::string& port,
                                            const std::optional<std::string>& identification,
                                            const std::optional<std::string>& device_text,
                                            ByteView image) {
  // Storing comes first because its path, or none, goes into the registry record; recorded_ is
  // reset so recorded() never reports an earlier read when there is no registry.
  const std::optional<std::string> kept = store(port, identification, device_text, image);
  recorded_.reset();
  if (env_.registry != nullptr) {
    recorded_ = env_.registry->handle_read(
        registry::handle_read(image, port, identification.value_or(""), device_text.value_or(""),
                              registry::iso_time(env_.local_time()), kept));
  }
  return kept;
}

std::optional<std::string> DumpKeeper::store(const std::string& port,
                                             const std::optional<std::string>& identification,
                                             const std::optional<std::string>& device_text,
                                             ByteView image) {
  if (!active()) return std::nullopt;
  const backups::Source source{device_text.value_or(""), identification.value_or(""), port};
  auto index = registry::backup_index(folder_, env_.registry);
  auto stored = backups::store_backup(folder_, *index, image, source, env_.local_time());
  if (stored) {
    // Only a newly added file is traced by name; when added is false, nothing is traced but its
    // path is still returned.
    if (stored->added) trace_ << backups::backup_named_text(stored->path) << "\n";
    return stored->path;
  }
  const std::string text = backups::backup_failed_text(stored.error());
  trace_ << text << "\n";
  // Every failure goes to the trace, but only the first of a run reaches standard error.
  if (!warned_) {
    warned_ = true;
    env_.err << "velt-cli: " << text << "\n";
  }
  return std::nullopt;
}

}  // namespace velt::cli

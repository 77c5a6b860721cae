#include "utils/registry/backup_index.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "utils/files.hpp"

namespace velt::registry {

Result<std::vector<backups::Entry>, std::string> RegistryBackupIndex::entries() {
  auto held = storage_.backup_entries();
  if (held) return held;
  if (recorder_ != nullptr) recorder_->failed(held.error());
  return file_.entries();
}

Status<std::string> RegistryBackupIndex::update(const Change& change) {
  // The change's own failure (a file that cannot be written) is not the registry's.
  std::optional<std::string> own_failure;
  auto kept = storage_.change_backups([&](const std::vector<backups::Entry>& entries) {
    own_failure.reset();
    auto changed = change(entries);
    if (!changed) own_failure = changed.error();
    return changed;
  });
  if (kept || own_failure) return kept;
  if (recorder_ != nullptr) recorder_->failed(kept.error());
  return file_.update(change);
}

Status<std::string> take_in_index_file(const std::string& folder, Storage& storage) {
  const std::filesystem::path dir = path_from_utf8(folder);
  const std::filesystem::path file = dir / path_from_utf8(backups::kIndexFileName);
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return Ok{};
  // Read inside the transaction: another program taking it in at the same time finds its
  // entries there already.
  auto taken = storage.change_backups(
      [&](const std::vector<backups::Entry>& held) -> Result<backups::IndexChange, std::string> {
        backups::JsonIndex index(folder);
        auto kept = index.entries();
        if (!kept) return fail(kept.error());
        backups::IndexChange change;
        for (const backups::Entry& e : kept.value()) {
          auto named = [&e](const backups::Entry& h) { return h.file == e.file; };
          if (std::none_of(held.begin(), held.end(), named) &&
              std::none_of(change.added.begin(), change.added.end(), named)) {
            change.added.push_back(e);
          }
        }
        return change;
      });
  if (!taken) return taken;
  const std::string aside =
      backups::free_file_name(kTakenInIndexName, {}, [&dir](const std::string& name) {
        std::error_code ignored;
        return std::filesystem::exists(dir / path_from_utf8(name), ignored);
      });
  std::filesystem::rename(file, dir / path_from_utf8(aside), error);
  if (error) {
    // Gone already: another program took it in and set it aside.
    std::error_code ignored;
    if (std::filesystem::exists(file, ignored)) {
      return fail(path_to_utf8(file) + ": " + error.message());
    }
  }
  return Ok{};
}

std::unique_ptr<backups::Index> backup_index(const std::string& folder, Recorder* registry) {
  Storage* storage = registry != nullptr ? registry->local_storage() : nullptr;
  if (storage == nullptr) return std::make_unique<backups::JsonIndex>(folder);
  // An index file that cannot be taken in now is tried again the next time.
  (void)take_in_index_file(folder, *storage);
  return std::make_unique<RegistryBackupIndex>(*storage, folder, registry);
}

}  // namespace velt::registry

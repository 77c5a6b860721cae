// The automatic backups' index kept in the site registry: one store that the window and
// velt-cli change in transactions, so two programs keeping backups at once lose no entry. When
// the registry cannot be opened the index file beside the backups is kept instead (device work
// never stops), and taken in when the registry opens again.
#pragma once

#include <memory>
#include <string>

#include "utils/backups.hpp"
#include "utils/registry/recorder.hpp"
#include "utils/registry/storage.hpp"
#include "utils/result.hpp"

namespace velt::registry {

// The registry's table as a backups::Index. A change the registry cannot take (another
// program holds it too long, the disk refuses it) is kept in the index file of `folder`
// instead, and the registry's failure told through `recorder` (once a run).
class RegistryBackupIndex final : public backups::Index {
 public:
  RegistryBackupIndex(Storage& storage, std::string folder, Recorder* recorder)
      : storage_(storage), file_(folder), recorder_(recorder) {}
  Result<std::vector<backups::Entry>, std::string> entries() override;
  Status<std::string> update(const Change& change) override;

 private:
  Storage& storage_;
  backups::JsonIndex file_;
  Recorder* recorder_;
};

// What an index file is renamed to once taken in ("index.taken-in_2.json" when that is used):
// kept, so that nothing is lost unread, and never taken in twice.
inline constexpr const char* kTakenInIndexName = "index.taken-in.json";

// Takes the index file of `folder` (an earlier version's, or one kept while the registry could
// not be opened) into `storage`: its entries for files the registry does not name are added
// after the others, and then the file is renamed (kTakenInIndexName). The image files stay
// where they are. An index file that cannot be read is left as it is. Nothing to do without
// one.
Status<std::string> take_in_index_file(const std::string& folder, Storage& storage);

// The index of the backups in `folder`: the registry's when `registry` can be opened (the
// folder's index file taken in first), the index file in the folder otherwise or without a
// registry.
std::unique_ptr<backups::Index> backup_index(const std::string& folder, Recorder* registry);

}  // namespace velt::registry

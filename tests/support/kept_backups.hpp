// The automatic backups a program run by a test kept, read as the programs read them: from the
// site registry beside the backups folder, or the folder's index file when it cannot be opened.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "utils/backups.hpp"
#include "utils/files.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/registry/backup_index.hpp"
#include "utils/registry/recorder.hpp"

namespace velt::testing {

inline Result<std::vector<backups::Entry>, std::string> kept_backups(
    const std::string& backup_folder) {
  const std::string data = path_to_utf8(path_from_utf8(backup_folder).parent_path());
  std::ostringstream trace;
  registry::Recorder recorder(sqlite_registry_opener(data), trace, {});
  auto index = registry::backup_index(backup_folder, &recorder);
  return backups::load_backups(backup_folder, *index);
}

}  // namespace velt::testing

// Where the file choosers start: for each kind of file, the folder where the operator last
// chose one in this run, or the user's documents folder the first time. Never the working
// folder, which for a program started from a shortcut is often its read-only install folder.
// Kept for the run only; nothing is written anywhere.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "update/effects.hpp"

namespace velt {

// The kind of a file: the extension of its name, dot included, ASCII letters in lower case
// ("cards_Office.VELT" → ".velt"); empty for a name without one.
std::string file_kind(const std::string& name);
// The kind of the files a chooser's filter shows ({"JSON", "json"} → ".json"); empty without a
// filter.
std::string filter_kind(const std::optional<FileFilter>& filter);

class FileFolders {
 public:
  // `documents`: the folder offered the first time (UTF-8).
  explicit FileFolders(std::string documents);

  // The folder a chooser for files of `kind` starts in. An empty kind (a chooser without a
  // filter) starts where the last chooser of any kind ended.
  const std::string& start_folder(const std::string& kind) const;
  // Remembers `folder` as the one last used for `kind` (and for any kind).
  void remember(const std::string& kind, const std::string& folder);

 private:
  std::string documents_;
  std::map<std::string, std::string> last_;
  std::optional<std::string> last_any_;
};

}  // namespace velt

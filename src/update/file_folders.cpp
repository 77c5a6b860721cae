/*
 * Works out a file's kind from its name or from a chooser's filter, and keeps for each kind the
 * last folder chosen, falling back to the documents folder. Call remember after a chooser returns
 * so that start_folder offers that folder the next time.
 */
#include "update/file_folders.hpp"

#include <utility>

namespace velt {

std::string file_kind(const std::string& name) {
  const auto slash = name.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // rfind takes only the last dot, so archive.tar.GZ gives the kind .gz.
  const auto dot = base.rfind('.');
  // A name that is only an extension (".profile") is a hidden file, not a kind.
  if (dot == std::string::npos || dot == 0) return {};
  std::string kind = base.substr(dot);
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kind;
}

std::string filter_kind(const std::optional<FileFilter>& filter) {
  if (!filter || filter->extension.empty()) return {};
  // The extension gets a placeholder base name so that it goes through the same lower-casing, for
  // example {"JSON", "JSON"} gives .json.
  return file_kind("files." + filter->extension);
}

FileFolders::FileFolders(std::string documents) : documents_(std::move(documents)) {}

const std::string& FileFolders::start_folder(const std::string& kind) const {
  if (kind.empty()) return last_any_ ? *last_any_ : documents_;
  const auto it = last_.find(kind);
  return it != last_.end() ? it->second : documents_;
}

void FileFolders::remember(const std::string& kind, const std::string& folder) {
  // An empty folder is ignored, so the documents folder stays the fallback.
  if (folder.empty()) return;
  if (!kind.empty()) last_[kind] = folder;
  last_any_ = folder;
}

}  // namespace velt

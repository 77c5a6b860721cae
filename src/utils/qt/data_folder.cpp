/*
 * Looks up the data folders through Qt's standard locations under the application name "velt", and
 * moves entries from the roaming folder into the local one. location swaps the application name
 * only for the lookup and then puts it back. take_in_roaming_data checks that the two folders
 * differ, calls move_missing_entries, and turns the moved names into one line of text for the
 * operator.
 */
#include "utils/qt/data_folder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <system_error>

#include "utils/backups.hpp"
#include "utils/files.hpp"

namespace velt {
namespace {

// Both programs look under one application name, whatever their own executable is called.
QString location(QStandardPaths::StandardLocation which) {
  const QString own_name = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName(QStringLiteral("velt"));
  const QString path = QStandardPaths::writableLocation(which);
  QCoreApplication::setApplicationName(own_name);
  return path;
}

}  // namespace

std::string data_folder() {
  const QString data = location(QStandardPaths::AppLocalDataLocation);
  if (data.isEmpty()) return {};
  return QDir(data).absolutePath().toStdString();
}

std::string backups_folder() {
  const std::string data = data_folder();
  if (data.empty()) return {};
  return path_to_utf8(path_from_utf8(data) / path_from_utf8(backups::kFolderName));
}

std::vector<std::string> move_missing_entries(const std::filesystem::path& earlier,
                                              const std::filesystem::path& now) {
  std::vector<std::string> moved;
  std::error_code error;
  // Every call here takes an error code, so nothing throws. A failed equivalence check, such as
  // when `now` does not exist yet, counts as different folders, and the move goes on.
  if (!std::filesystem::is_directory(earlier, error)) return moved;
  if (std::filesystem::equivalent(earlier, now, error)) return moved;
  std::filesystem::create_directories(now, error);
  for (const auto& entry : std::filesystem::directory_iterator(earlier, error)) {
    const std::filesystem::path target = now / entry.path().filename();
    std::error_code exists_error;
    // An entry that `now` already holds stays where it was, so the local copy wins. A failed
    // existence check counts as absent.
    if (std::filesystem::exists(target, exists_error)) continue;
    std::error_code move_error;
    // A rename within one volume; across volumes a copy, then the original is removed.
    std::filesystem::rename(entry.path(), target, move_error);
    if (move_error) {
      std::filesystem::copy(entry.path(), target, std::filesystem::copy_options::recursive,
                            move_error);
      // When the copy fails too, the entry stays put and is not reported. After a good copy, the
      // entry is reported whether or not the original could be removed.
      if (move_error) continue;
      std::filesystem::remove_all(entry.path(), move_error);
    }
    moved.push_back(path_to_utf8(entry.path().filename()));
  }
  return moved;
}

std::string take_in_roaming_data() {
  const QString roaming = location(QStandardPaths::AppDataLocation);
  const QString local = location(QStandardPaths::AppLocalDataLocation);
  if (roaming.isEmpty() || local.isEmpty() ||
      QDir(roaming).absolutePath() == QDir(local).absolutePath()) {
    return {};
  }
  const auto moved = move_missing_entries(path_from_utf8(roaming.toStdString()),
                                          path_from_utf8(local.toStdString()));
  if (moved.empty()) return {};
  // Two moved entries "backups" and "registry" give one line ending in ": backups registry".
  std::string text =
      "Данные программы перенесены из " + roaming.toStdString() + " в " + local.toStdString() + ":";
  for (const auto& name : moved) text += " " + name;
  return text;
}

}  // namespace velt

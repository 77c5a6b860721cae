#include "utils/qt/data_folder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "utils/backups.hpp"

namespace velt {

std::string backups_folder() {
  // Both programs look under one application name, whatever their own executable is called.
  const QString own_name = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName(QStringLiteral("velt"));
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  QCoreApplication::setApplicationName(own_name);
  if (data.isEmpty()) return {};
  return QDir(data).filePath(QString::fromUtf8(backups::kFolderName)).toStdString();
}

}  // namespace velt

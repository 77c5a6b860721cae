/*
 * Finds Qt's translation catalogue for a locale and installs the first one that loads, trying Qt's
 * own translations folder before the program's.
 */
#include "ui/qt/translations.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

namespace velt::ui::qt {

bool install_qt_translations(QTranslator& translator, const QLocale& locale) {
  const QStringList folders = {
      QLibraryInfo::path(QLibraryInfo::TranslationsPath),
      QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
  };
  for (const QString& folder : folders) {
    // Each folder is tried with qtbase before qt; the first successful load ends the search, and
    // its install result is returned.
    for (const QString& name : {QStringLiteral("qtbase"), QStringLiteral("qt")}) {
      if (translator.load(locale, name, QStringLiteral("_"), folder)) {
        return QCoreApplication::installTranslator(&translator);
      }
    }
  }
  return false;
}

}  // namespace velt::ui::qt

// Qt's own texts (the dialog buttons "Да", "Нет", "Отмена", the file choosers, the context
// menus of text fields) in Russian, like every text of the program, whatever the system's
// language.
#pragma once

#include <QLocale>

class QTranslator;

namespace velt::ui::qt {

// The language of the program's texts.
inline QLocale program_locale() {
  return QLocale(QLocale::Russian, QLocale::Russia);
}

// Loads Qt's catalogue for `locale` into `translator` and installs it: qtbase_<language>.qm
// from Qt's translations folder, else qtbase_ or qt_<language>.qm from the "translations"
// folder beside the program (where windeployqt puts them). False, with Qt's own English texts
// left in place, when there is none.
bool install_qt_translations(QTranslator& translator, const QLocale& locale = program_locale());

}  // namespace velt::ui::qt

// Qt's own texts (the dialog buttons "Да", "Нет", "Отмена", the file choosers) in the system's
// language.
#pragma once

#include <QLocale>

class QTranslator;

namespace velt::ui::qt {

// Loads Qt's catalogue for `locale` into `translator` and installs it: qtbase_<language>.qm
// from Qt's translations folder, else qtbase_ or qt_<language>.qm from the "translations"
// folder beside the program (where windeployqt puts them). False when there is none.
bool install_qt_translations(QTranslator& translator, const QLocale& locale = QLocale());

}  // namespace velt::ui::qt

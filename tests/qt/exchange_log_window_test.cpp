// The exchange log window on real widgets: it follows the trace, keeps its bound, saves the
// trace's bytes and empties with the log. Also Qt's Russian dialog texts.
#include "ui/qt/exchange_log_window.hpp"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTranslator>
#include <sstream>
#include <thread>

#include "support/fake_dialogs.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_folder.hpp"
#include "support/window_driver.hpp"
#include "ui/qt/dialogs.hpp"
#include "ui/qt/translations.hpp"

namespace velt::ui::qt {
namespace {

using namespace velt::testing;

class LogWindow : public ::testing::Test {
 protected:
  std::string shown() { return window.text_area().toPlainText().toStdString(); }

  QApplication& application = gui();
  TraceLog log{3};
  std::ostringstream out;
  TraceTee trace{out, log};
  FakeDialogs dialogs;
  ExchangeLogWindow window{log, dialogs, fixed_local_time};
};

TEST_F(LogWindow, FollowsTheTraceWithinItsBound) {
  window.show();
  settle();
  EXPECT_EQ(window.widget().windowTitle().toStdString(), "Журнал обмена");
  EXPECT_TRUE(window.widget().isVisible());
  EXPECT_EQ(shown(), "");

  trace << "sent: [11, 0, 0, 40]\n";
  EXPECT_EQ(shown(), "sent: [11, 0, 0, 40]");
  trace << "recv: [";
  EXPECT_EQ(shown(), "sent: [11, 0, 0, 40]") << "an unfinished line waits for its end";
  trace << "1]\n0000: [0, 1, **]\nуспешно\n";
  // Three lines at most, the newest at the bottom.
  EXPECT_EQ(shown(), "recv: [1]\n0000: [0, 1, **]\nуспешно");

  // A line written on another thread arrives once the window's thread gets to it.
  std::thread([this] { trace << "from elsewhere\n"; }).join();
  EXPECT_TRUE(wait_until([this] { return shown() == "0000: [0, 1, **]\nуспешно\nfrom elsewhere"; }))
      << shown();
}

TEST_F(LogWindow, OpensWithWhatWasTracedBefore) {
  TraceLog earlier;
  earlier.append("one\ntwo\n");
  ExchangeLogWindow late(earlier, dialogs, fixed_local_time);
  EXPECT_EQ(late.text_area().toPlainText().toStdString(), "one\ntwo");
}

TEST_F(LogWindow, SaveWritesTheTracedBytesAndClearEmptiesIt) {
  window.show();
  trace << "a\nб\n";
  const TempFolder folder;
  const std::string path = folder.file("обмен.txt");
  dialogs.paths = {path};
  click(velt::testing::button(window.widget(), "Сохранить"));
  settle();
  ASSERT_EQ(dialogs.file_calls.size(), 1u);
  EXPECT_EQ(dialogs.file_calls[0].proposed_name, "exchange_log_2025-03-21_14-05-09.txt");
  EXPECT_EQ(slurp(path_from_utf8(path)), out.str());

  click(velt::testing::button(window.widget(), "Очистить"));
  settle();
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(log.text(), "");
  trace << "after\n";
  EXPECT_EQ(shown(), "after");
  EXPECT_EQ(out.str(), "a\nб\nafter\n") << "standard output keeps everything";
}

TEST(QtDialogsExchangeLog, OpensOnceAndOnlyWithALog) {
  gui();
  QtDialogs without;
  without.show_exchange_log();
  EXPECT_EQ(without.exchange_log_window(), nullptr);

  TraceLog log;
  QtDialogs dialogs(&log);
  dialogs.show_exchange_log();
  ExchangeLogWindow* first = dialogs.exchange_log_window();
  ASSERT_NE(first, nullptr);
  first->widget().close();
  dialogs.show_exchange_log();
  EXPECT_EQ(dialogs.exchange_log_window(), first);
  EXPECT_TRUE(first->widget().isVisible());
}

// Russian whatever the system's language: the program's texts are all Russian, so Qt's must be
// too. A catalogue that cannot be found leaves Qt's English in place, without a fault.
TEST(QtTranslations, DialogButtonsInRussianWhateverTheSystemLanguage) {
  gui();
  const QLocale system = QLocale();
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QTranslator translator;
  ASSERT_TRUE(install_qt_translations(translator));
  QMessageBox box(QMessageBox::Question, QString(), QString(),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove('&').toStdString(), "Да");
  EXPECT_EQ(box.button(QMessageBox::No)->text().remove('&').toStdString(), "Нет");
  EXPECT_EQ(box.button(QMessageBox::Cancel)->text().remove('&').toStdString(), "Отмена");
  QCoreApplication::removeTranslator(&translator);

  QTranslator missing;
  EXPECT_FALSE(install_qt_translations(missing, QLocale(QLocale::Zulu)));
  QMessageBox english(QMessageBox::Question, QString(), QString(), QMessageBox::No);
  EXPECT_EQ(english.button(QMessageBox::No)->text().remove('&').toStdString(), "No");
  QLocale::setDefault(system);
}

}  // namespace
}  // namespace velt::ui::qt

// Closing the main window ends the program, also with the exchange log window open beside it:
// the program on a simulated handle served on a pseudo-terminal, the real Qt dialogs, the log
// window opened from the header, and the main window closed the way its title bar closes it,
// inside the program's own event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <memory>
#include <sstream>

#include "sim/kvl_device.hpp"
#include "support/served_device.hpp"
#include "support/temp_folder.hpp"
#include "support/window_driver.hpp"
#include "ui/qt/backups_dialog.hpp"
#include "ui/qt/dialogs.hpp"
#include "ui/qt/exchange_log_window.hpp"
#include "utils/trace_log.hpp"

namespace velt {
namespace {

using namespace velt::testing;

// The window on a simulated handle, as the program starts it.
struct RunningProgram {
  RunningProgram() {
    host = start_program(rig.link, dialogs, trace, {handle.port()}, program_logo());
    settle();
  }
  QApplication& app = gui();
  SerialRig rig{std::chrono::seconds{120}};  // the program's own reply delays
  sim::Served<sim::KvLDevice> handle = serve_device(std::make_shared<sim::KvLDevice>());
  TempFolder documents;
  TraceLog log;
  std::ostringstream out;
  TraceTee trace{out, log};
  ui::qt::QtDialogs dialogs{&log, path_to_utf8(documents.path())};
  std::unique_ptr<ui::qt::Host> host;
};

// Runs the event loop until the program ends; a loop still running long after the test's
// close has failed to end, and is ended with another status.
int run_until_ended() {
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [] { QApplication::exit(2); });
  bound.start(60000);
  return QApplication::exec();
}

TEST(Closing, TheMainWindowTakesTheExchangeLogWithItAndEndsTheProgram) {
  RunningProgram program;
  auto& host = program.host;
  auto& dialogs = program.dialogs;
  ASSERT_TRUE(host->app().connected);

  click(button(host->window(), "Журнал обмена"));
  settle();
  ui::qt::ExchangeLogWindow* log_window = dialogs.exchange_log_window();
  ASSERT_NE(log_window, nullptr);
  ASSERT_TRUE(log_window->widget().isVisible());

  // Once the loop runs, the main window is closed.
  QTimer::singleShot(0, &host->window(), [&host] { host->window().windowHandle()->close(); });
  EXPECT_EQ(run_until_ended(), 0) << "the program went on after its main window closed";
  EXPECT_FALSE(host->window().isVisible());
  EXPECT_FALSE(log_window->widget().isVisible());
}

// The backups list keeps the operator's input to itself, yet the main window's close request
// (its close button, Alt+F4) still ends the program and takes the list with it: the list
// blocks no window, since the window system's request to a blocked window is dropped.
TEST(Closing, TheMainWindowClosesWithTheBackupsListOpen) {
  RunningProgram program;
  auto& host = program.host;
  auto& dialogs = program.dialogs;

  QPointer<QWidget> list;
  bool list_shown = false;
  bool blocked = true;
  QTimer::singleShot(0, &host->window(), [&] { click(button(host->window(), "Резервные копии")); });
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->windowTitle().toStdString() == ui::qt::kBackupsCaption) list = w;
    }
    if (!list) return;
    list_shown = true;
    watch.stop();
    blocked = QGuiApplication::modalWindow() != nullptr;
    // Input to the main window goes nowhere while the list is open.
    click(button(host->window(), "Журнал обмена"));
    host->window().windowHandle()->close();
  });
  watch.start(10);
  EXPECT_EQ(run_until_ended(), 0) << "the program went on after its main window closed";
  ASSERT_TRUE(list_shown);
  EXPECT_FALSE(blocked) << "a modal list swallows the main window's close request";
  EXPECT_TRUE(!list || !list->isVisible());
  EXPECT_FALSE(host->window().isVisible());
  EXPECT_EQ(dialogs.exchange_log_window(), nullptr) << "a click reached the main window";
}

}  // namespace
}  // namespace velt

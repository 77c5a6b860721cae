// The window host: one update step at a time, messages that arrive meanwhile wait; the wait box
// around a KV-L transfer, with the real Qt dialogs.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kvl_device.hpp"
#include "support/fake_serial.hpp"
#include "support/qt_input.hpp"
#include "ui/qt/dialogs.hpp"
#include "ui/qt/host.hpp"
#include "ui/view.hpp"
#include "update/update.hpp"
#include "utils/kv_r/cells/cell.hpp"

namespace velt::ui::qt {
namespace {

using velt::testing::FakeBackend;
using velt::testing::RecordingSleeper;

// Presses `answer` on every application-modal message box that comes up, and remembers texts.
class BoxAnswerer {
 public:
  // Unlike `ModalAnswerer`, this keeps answering: every 20 ms tick that finds a visible modal
  // message box records its text and clicks `answer`. `qobject_cast` yields null for any other
  // modal, such as a file chooser, which is then ignored.
  explicit BoxAnswerer(QMessageBox::StandardButton answer) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      texts.push_back(box->text().toStdString());
      // Runs while the box is still up, inside the box's own event loop.
      if (before_answer) before_answer();
      if (QAbstractButton* b = box->button(answer)) b->click();
    });
    timer_.start();
  }
  std::vector<std::string> texts;
  // An optional hook, run just before the click.
  std::function<void()> before_answer;

 private:
  QTimer timer_;
};

// Wait boxes currently on screen.
std::vector<QWidget*> visible_wait_boxes() {
  std::vector<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Wait boxes are recognised only by the title prefix and by being visible top-level widgets.
    if (w->isVisible() && w->windowTitle().startsWith(QString::fromUtf8(kWaitCaptionPrefix))) {
      out.push_back(w);
    }
  }
  return out;
}

// A connected KV-L on the port "sim", the name that the transfer test adds to the fake backend.
App kvl_app() {
  App app;
  app.memory_image = initial_memory_image();
  app.option_lists = initial_option_lists();
  app.ports = {"sim"};
  app.selected_port = "sim";
  app.device_kind = DeviceKind::KvL;
  app.connected = true;
  return app;
}

TEST(Host, WindowTitleAndSize) {
  velt::testing::gui();
  FakeBackend backend;
  Link link(backend, RecordingSleeper{}.sleeper());
  QtDialogs dialogs;
  std::ostringstream trace;
  Host host(kvl_app(), link, dialogs, system_local_time, trace);
  EXPECT_EQ(host.window().windowTitle().toStdString(), kTitle);
  EXPECT_EQ(host.window().size(), QSize(1024, 768));
  // The keep-alive timer is expected to run at a 20000 ms interval from the start.
  EXPECT_EQ(host.keep_alive_timer().interval(), 20000);
  EXPECT_TRUE(host.keep_alive_timer().isActive());
}

TEST(Host, TimerTickDuringAModalQuestionIsHandledAfterIt) {
  velt::testing::gui();
  FakeBackend backend;
  Link link(backend, RecordingSleeper{}.sleeper());
  QtDialogs dialogs;
  std::ostringstream trace;
  std::vector<std::string> log;
  // `depth` counts steps in progress; `deepest` above 1 would mean one step ran inside another.
  int depth = 0;
  int deepest = 0;
  Host::Steps steps;
  // Replaces the real update step. A keep-alive logs "tick"; SetDevice asks a modal question,
  // whose nested event loop is where the timer can fire, and then switches to KV-R.
  steps.update = [&](App& app, const Message& m, Effects& fx) {
    ++depth;
    deepest = std::max(deepest, depth);
    if (std::holds_alternative<msg::PingKeepAlive>(m)) {
      log.push_back("tick");
    } else if (std::holds_alternative<msg::SetDevice>(m)) {
      log.push_back("question");
      log.push_back(fx.dialogs.ask_yes_no("Вы уверены?") ? "yes" : "no");
      app.device_kind = DeviceKind::KvR;
    }
    --depth;
  };
  Host host(kvl_app(), link, dialogs, system_local_time, trace, steps);
  host.window().show();
  // Shortened so several ticks fall due while the box is up.
  host.keep_alive_timer().setInterval(5);

  BoxAnswerer answerer(QMessageBox::Yes);
  bool ticked_during_box = false;
  answerer.before_answer = [&] {
    // Let the timer fire several times while the box is up.
    velt::testing::wait_until([] { return false; }, 60);
    // True only when the log's last entry at this moment is not a tick, that is, when no tick step
    // ran while the box was up.
    ticked_during_box = !log.empty() && log.back() != "tick";
  };
  // Blocks until the answerer clicks Yes.
  host.dispatch(msg::SetDevice{DeviceKind::KvR});
  // Stopped so that no later ticks add entries while the log is checked.
  host.keep_alive_timer().stop();

  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "question");
  EXPECT_EQ(log[1], "yes");
  EXPECT_TRUE(ticked_during_box);
  // The ticks that fell due during the box came after its step, all of them.
  EXPECT_EQ(log[2], "tick");
  EXPECT_EQ(deepest, 1) << "a step never runs inside another";
  EXPECT_EQ(answerer.texts, std::vector<std::string>{"Вы уверены?"});
  EXPECT_EQ(host.app().device_kind, DeviceKind::KvR);
}

// The real dialogs, with every wait box watched while the transfer runs.
class WatchedDialogs : public Dialogs {
 public:
  std::vector<std::string> events;
  std::string caption;

  void show_warning(const std::string& text) override {
    // Counted before the real warning opens, so it shows whether the wait box was already gone.
    events.push_back("warning, wait boxes shown: " + std::to_string(visible_wait_boxes().size()));
    real_.show_warning(text);
  }
  void show_information(const std::string& text) override { real_.show_information(text); }
  bool ask_yes_no(const std::string& text) override { return real_.ask_yes_no(text); }
  ExportMode ask_export_mode() override { return real_.ask_export_mode(); }
  std::optional<std::string> open_file(const std::string& t,
                                       const std::optional<FileFilter>& f) override {
    return real_.open_file(t, f);
  }
  std::optional<std::string> save_file(const std::string& t, const std::string& p,
                                       const std::optional<FileFilter>& f) override {
    return real_.save_file(t, p, f);
  }
  std::optional<std::string> pick_folder(const std::optional<FileFilter>& f) override {
    return real_.pick_folder(f);
  }
  void show_exchange_log() override { real_.show_exchange_log(); }
  std::optional<std::size_t> choose_backup(const std::vector<backups::Entry>& e,
                                           const std::optional<backups::Handle>& c,
                                           const std::string& f) override {
    return real_.choose_backup(e, c, f);
  }
  void show_registry(registry::Recorder* r) override { real_.show_registry(r); }

  // Wraps the real wait box so that each progress step and the close can be checked on screen.
  class Box : public WaitBox {
   public:
    Box(WatchedDialogs& owner, std::unique_ptr<WaitBox> real)
        : owner_(owner), real_(std::move(real)) {}
    void progress(std::size_t done, std::size_t total) override {
      real_->progress(done, total);
      QDialog* d = static_cast<QtWaitBox&>(*real_).dialog();
      auto* bar = d->findChild<QProgressBar*>();
      ++owner_.progress_calls;
      // A box counts as shown only if it is visible and its native window is exposed, meaning the
      // platform has actually put it on screen.
      const bool on_screen = d->isVisible() && d->windowHandle() && d->windowHandle()->isExposed();
      // Any step where the bar's value or maximum differs from `done` or `total`, or where the box
      // is not on screen, is counted as not shown.
      if (!on_screen || bar == nullptr || bar->value() != static_cast<int>(done) ||
          bar->maximum() != static_cast<int>(total)) {
        ++owner_.progress_not_shown;
      }
    }
    void close() override {
      // Guards against a second event when the destructor runs after an explicit `close`.
      if (closed_) return;
      closed_ = true;
      real_->close();
      owner_.events.push_back("wait closed, wait boxes shown: " +
                              std::to_string(visible_wait_boxes().size()));
    }
    // A box dropped without `close` is still closed and logged.
    ~Box() override { close(); }

   private:
    WatchedDialogs& owner_;
    std::unique_ptr<WaitBox> real_;
    bool closed_ = false;
  };

  std::unique_ptr<WaitBox> show_wait_window() override {
    auto box = real_.show_wait_window();
    // Counted right after the real box is created, so the expected count of 1 means it is already
    // visible.
    const auto shown = visible_wait_boxes();
    events.push_back("wait shown: " + std::to_string(shown.size()));
    if (!shown.empty()) caption = shown.front()->windowTitle().toStdString();
    return std::make_unique<Box>(*this, std::move(box));
  }

  int progress_calls = 0;
  int progress_not_shown = 0;

 private:
  QtDialogs real_;
};

struct TransferCase {
  // A silent device is simulated by the responder returning empty bytes.
  const char* name;
  bool device_answers;
  std::vector<std::string> events;
};

// Lets gtest print a case by its name.
void PrintTo(const TransferCase& c, std::ostream* out) {
  *out << c.name;
}

class HostTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(HostTransfer, WaitBoxIsShownWithProgressAndClosedBeforeAnyWarning) {
  const TransferCase& c = GetParam();
  velt::testing::gui();
  FakeBackend backend;
  auto device = std::make_shared<sim::KvLDevice>();
  auto wire = backend.add_port("sim");
  // `c` is captured by reference and refers to the test's parameter, which outlives the body; the
  // device is shared by copy.
  wire->responder = [device, &c](ByteView request) {
    return c.device_answers ? device->receive(request) : Bytes{};
  };
  Link link(backend, RecordingSleeper{}.sleeper());
  ASSERT_TRUE(link.open_port("sim"));
  WatchedDialogs dialogs;
  std::ostringstream trace;
  Host host(kvl_app(), link, dialogs, system_local_time, trace);
  host.window().show();

  // Clicks OK on every message box, including the warning shown when the device is silent.
  BoxAnswerer answerer(QMessageBox::Ok);
  // Blocks through the whole transfer, including any warning.
  host.dispatch(msg::KvL{kvl::MemDump{}});

  EXPECT_EQ(dialogs.events, c.events);
  // The title is the wait prefix followed by at least 13 digits.
  EXPECT_TRUE(std::regex_match(dialogs.caption, std::regex("Пожалуйста подождите - [0-9]{13,}")))
      << dialogs.caption;
  if (c.device_answers) {
    EXPECT_GT(dialogs.progress_calls, 0);
  }
  // Holds in both cases, and trivially when no progress call was made.
  EXPECT_EQ(dialogs.progress_not_shown, 0) << "the box shows every step while it runs";
  EXPECT_TRUE(visible_wait_boxes().empty());
  if (!c.device_answers) {
    EXPECT_EQ(answerer.texts, std::vector<std::string>{"Войдите в режим программирования ручки!"});
  } else {
    EXPECT_TRUE(answerer.texts.empty());
  }
}

// Each case's `name` becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Dump, HostTransfer,
    ::testing::Values(
        TransferCase{"answers", true, {"wait shown: 1", "wait closed, wait boxes shown: 0"}},
        TransferCase{
            "silent",
            false,
            {"wait shown: 1", "wait closed, wait boxes shown: 0", "warning, wait boxes shown: 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Host, TypingIntoTheWindowGoesThroughTheUpdateStep) {
  velt::testing::gui();
  FakeBackend backend;
  Link link(backend, RecordingSleeper{}.sleeper());
  QtDialogs dialogs;
  std::ostringstream trace;
  App app = kvl_app();
  app.kvl_tab = 0;  // settings: the administrator PIN field
  Host host(std::move(app), link, dialogs, system_local_time, trace);
  host.window().show();

  QLineEdit* pin = nullptr;
  for (QLineEdit* e : host.window().findChildren<QLineEdit*>()) {
    // The PIN field is recognised as a visible line edit 120 px wide; if several match, the last
    // one wins.
    if (e->isVisible() && e->width() == 120) pin = e;
  }
  ASSERT_NE(pin, nullptr);
  pin->setFocus();
  velt::testing::type_keys(*pin, "12");
  // The stored PIN is completed to six digits, and the field shows it.
  EXPECT_EQ(host.app().admin_pin_text, "120000");
  EXPECT_EQ(pin->text().toStdString(), "120000");
  // The cursor stays after the two typed digits even though the text was completed.
  EXPECT_EQ(pin->cursorPosition(), 2);
}

// Scrolling the page with the wheel passes over every pick list of the screens: the port and
// device lists, the four KV-L settings, the baud rate and the cell editor's lists. None of them
// may take the wheel as a choice.
TEST(Host, WheelOverAnyClosedPickListChangesNothing) {
  velt::testing::gui();
  FakeBackend backend;
  Link link(backend, RecordingSleeper{}.sleeper());
  QtDialogs dialogs;
  std::ostringstream trace;

  App handle = kvl_app();
  handle.ports = {"COM1", "sim", "COM3"};
  handle.kvl_tab = 0;  // settings
  // A copy of the KV-L state turned into a KV-R reader with a third baud choice and one cell, so
  // the cell editor's lists are on screen.
  App reader = handle;
  reader.device_kind = DeviceKind::KvR;
  reader.osdp_settings.baud_index = 2;
  kvr::add_cell(reader.cells, reader.selected_cell, reader.last_cell_index);
  kvr::update_field(reader.cells[0], "identifier_type", "MIFARE DESFire");
  kvr::update_field(reader.cells[0], "output_length_bits", "26");

  struct Case {
    const char* screen;
    App app;
    std::size_t lists;
  };
  for (const Case& c : {Case{"KV-L", handle, 6}, Case{"KV-R", reader, 7}}) {
    SCOPED_TRACE(c.screen);
    std::vector<Message> sent;
    Host::Steps steps;
    // Records every message before handing it to the real update, so any choice made by the wheel
    // would show up in `sent`.
    steps.update = [&sent](App& app, const Message& m, Effects& fx) {
      sent.push_back(m);
      update(app, m, fx);
    };
    Host host(c.app, link, dialogs, system_local_time, trace, steps);
    host.window().show();

    std::vector<QComboBox*> lists;
    for (QComboBox* combo : host.window().findChildren<QComboBox*>()) {
      if (combo->isVisible()) lists.push_back(combo);
    }
    // Six lists on the KV-L screen and seven on the KV-R screen, all visible.
    ASSERT_EQ(lists.size(), c.lists);
    for (QComboBox* combo : lists) {
      const QString shown = combo->currentText();
      // Wheel steps in both directions, with a net of one notch up.
      for (int notches : {-1, 1, 1, -2}) velt::testing::wheel(*combo, notches);
      EXPECT_EQ(combo->currentText(), shown);
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(host.app().memory_image, c.app.memory_image);
    EXPECT_EQ(host.app().cells, c.app.cells);
    EXPECT_EQ(host.app().osdp_settings, c.app.osdp_settings);
    EXPECT_EQ(host.app().device_kind, c.app.device_kind);
    EXPECT_EQ(host.app().selected_port, c.app.selected_port);
    // Nothing was opened on the fake backend, so no port change reached it.
    EXPECT_TRUE(backend.opened.empty());
  }
}

}  // namespace
}  // namespace velt::ui::qt

// Driving the real window the way a person does: find a widget by what it shows, click it,
// type into it, pick from a list. Offscreen Qt, real widgets, real input events.
//
// The finders throw when nothing matches, so a missing widget fails the test with its name
// instead of crashing on a null pointer.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ui/qt/renderer.hpp"
#include "update/app.hpp"
#include "utils/serial.hpp"

// The program's embedded pictures live in a static library; this registers them.
inline void velt_register_resources() {
  Q_INIT_RESOURCE(resources);
}

namespace velt::testing {

// The logo the program shows in the settings tab, read from its embedded resource.
inline Picture program_logo() {
  velt_register_resources();
  QFile file(QStringLiteral(":/velt/logo.png"));
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  const QByteArray data = file.readAll();
  return std::make_shared<const Bytes>(data.begin(), data.end());
}

// 2025-03-21 14:05:09, local time, for every clock reading.
inline std::tm fixed_local_time() {
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 21;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  return t;
}

// One QApplication for the test program, on the offscreen platform unless told otherwise,
// with the program's style and text size.
inline QApplication& gui() {
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "velt-e2e";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);  // lives until the process ends
    QApplication::setStyle(QStringLiteral("Fusion"));
    ui::qt::use_default_text_size();
    return made;
  }();
  return *app;
}

// Ends the program if a test outlives its bound, so a hang fails instead of stalling.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound)
      : thread_([this, bound] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, bound, [this] { return done_; })) {
            std::fprintf(stderr, "test hung for more than %llds\n",
                         static_cast<long long>(bound.count()));
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The reply delay shortened to at most `cap`: a simulator on a pseudo-terminal answers in well
// under a millisecond, so the full 45 / 150 ms would only make the run long.
inline Sleeper capped_sleep(std::chrono::milliseconds cap) {
  return [cap](std::chrono::milliseconds wanted) {
    std::this_thread::sleep_for(std::min(wanted, cap));
  };
}

// Runs the event loop until `done` holds or `ms` have passed; returns whether it holds.
inline bool wait_until(const std::function<bool()>& done, int ms = 3000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Lets the renderer's discarded widgets go and the layouts settle.
inline void settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// --- Finding ---------------------------------------------------------------------------------

// Widgets of type W under `root` that are drawn (the renderer hides what it lets go of).
template <class W>
std::vector<W*> shown(QWidget& root) {
  std::vector<W*> out;
  for (W* w : root.findChildren<W*>()) {
    if (w->isVisibleTo(&root)) out.push_back(w);
  }
  return out;
}

template <class W>
W& only(const std::vector<W*>& found, const std::string& what) {
  if (found.size() != 1) {
    throw std::runtime_error(std::to_string(found.size()) + " widgets match " + what);
  }
  return *found.front();
}

inline QString qs(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Buttons and checkboxes double a literal '&' in their text.
inline QString shown_text(const QAbstractButton& b) {
  return b.text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

inline QPushButton& button(QWidget& root, const std::string& label) {
  std::vector<QPushButton*> found;
  for (auto* b : shown<QPushButton>(root)) {
    if (shown_text(*b) == qs(label)) found.push_back(b);
  }
  return only(found, "button \"" + label + "\"");
}

inline QCheckBox& checkbox(QWidget& root, const std::string& label) {
  std::vector<QCheckBox*> found;
  for (auto* b : shown<QCheckBox>(root)) {
    if (shown_text(*b) == qs(label)) found.push_back(b);
  }
  return only(found, "checkbox \"" + label + "\"");
}

inline QLineEdit& input(QWidget& root, const std::string& placeholder) {
  std::vector<QLineEdit*> found;
  for (auto* e : shown<QLineEdit>(root)) {
    if (e->placeholderText() == qs(placeholder)) found.push_back(e);
  }
  return only(found, "input with placeholder \"" + placeholder + "\"");
}

inline QLabel& label(QWidget& root, const std::string& text) {
  std::vector<QLabel*> found;
  for (auto* l : shown<QLabel>(root)) {
    if (l->text() == qs(text)) found.push_back(l);
  }
  return only(found, "label \"" + text + "\"");
}

inline bool has_label(QWidget& root, const std::string& text) {
  for (auto* l : shown<QLabel>(root)) {
    if (l->text() == qs(text)) return true;
  }
  return false;
}

// The pick list that offers `option`.
inline QComboBox& pick_list(QWidget& root, const std::string& option) {
  std::vector<QComboBox*> found;
  for (auto* c : shown<QComboBox>(root)) {
    if (c->findText(qs(option), Qt::MatchExactly) >= 0) found.push_back(c);
  }
  return only(found, "pick list offering \"" + option + "\"");
}

// What a pick list shows: its current item, or the text drawn in place of one.
inline std::string shown_choice(const QComboBox& c) {
  return (c.currentIndex() >= 0 ? c.currentText() : c.placeholderText()).toStdString();
}

// The control of type W in the same row as the label `text` (an editor row, a user row).
template <class W>
W& beside(QWidget& root, const std::string& text, int which = 0) {
  QWidget* row = label(root, text).parentWidget();
  std::vector<W*> found;
  for (W* w : row->findChildren<W*>(Qt::FindDirectChildrenOnly)) {
    if (w->isVisibleTo(&root)) found.push_back(w);
  }
  if (which < 0 || static_cast<std::size_t>(which) >= found.size()) {
    throw std::runtime_error("no control " + std::to_string(which) + " beside \"" + text + "\"");
  }
  return *found[static_cast<std::size_t>(which)];
}

// --- Acting ----------------------------------------------------------------------------------

inline void click_at(QWidget& w, QPoint at) {
  const QPointF local(at);
  const QPointF global = w.mapToGlobal(local);
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &release);
}

// A left click in the middle of the widget; a disabled widget takes no clicks.
inline void click(QWidget& w) {
  click_at(w, w.rect().center());
}

// A click on the box of a checkbox (which may be much wider than its box and caption).
inline void click(QCheckBox& box) {
  QStyleOptionButton option;
  option.initFrom(&box);
  option.text = box.text();
  const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
  click_at(box, indicator.center());
}

inline void key(QWidget& w, int k, const QString& text = {},
                Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, k, modifiers, text);
  QCoreApplication::sendEvent(&w, &press);
  QKeyEvent release(QEvent::KeyRelease, k, modifiers, text);
  QCoreApplication::sendEvent(&w, &release);
}

// Clicks into the field, goes to its end and types the text one key at a time.
inline void type(QLineEdit& edit, const std::string& text) {
  click(edit);
  key(edit, Qt::Key_End);
  for (QChar c : qs(text)) key(edit, Qt::Key_unknown, QString(c));
}

// Selects everything in the field and types over it.
inline void retype(QLineEdit& edit, const std::string& text) {
  click(edit);
  key(edit, Qt::Key_A, {}, Qt::ControlModifier);
  for (QChar c : qs(text)) key(edit, Qt::Key_unknown, QString(c));
}

// Opens the list, walks to the option with the arrow keys and takes it with Enter.
inline void choose(QComboBox& combo, const std::string& option) {
  const int target = combo.findText(qs(option), Qt::MatchExactly);
  if (target < 0) throw std::runtime_error("the list does not offer \"" + option + "\"");
  combo.showPopup();
  QAbstractItemView* view = combo.view();
  if (!wait_until([&] { return view->isVisible(); }, 2000)) {
    throw std::runtime_error("the list of \"" + option + "\" did not open");
  }
  for (int step = 0; step <= combo.count() && view->currentIndex().row() != target; ++step) {
    key(*view, view->currentIndex().row() < target ? Qt::Key_Down : Qt::Key_Up);
  }
  if (view->currentIndex().row() != target) {
    throw std::runtime_error("cannot reach \"" + option + "\" in the list");
  }
  key(*view, Qt::Key_Return);
  settle();
}

}  // namespace velt::testing

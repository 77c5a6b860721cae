// One QApplication for a test program on the offscreen platform, waiting on its event loop, and
// real input events: mouse clicks and keys sent the way Qt delivers them from a person.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QString>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWheelEvent>
#include <QWidget>
#include <cstdlib>
#include <functional>

#include "ui/qt/renderer.hpp"

namespace velt::testing {

// One QApplication for the test program, on the offscreen platform unless told otherwise,
// with the program's style and text size.
inline QApplication& gui() {
  static QApplication* app = [] {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "velt-test";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);  // lives until the process ends
    QApplication::setStyle(QStringLiteral("Fusion"));
    ui::qt::use_default_text_size();
    return made;
  }();
  return *app;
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

// Deletes the widgets the renderer let go of.
inline void flush_deletions() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Lets the renderer's discarded widgets go and the layouts settle.
inline void settle() {
  flush_deletions();
  QCoreApplication::processEvents();
}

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

// Notches of the mouse wheel over the middle of the widget: up for a positive count, down for
// a negative one. A wheel event that a widget ignores goes on to its parents, up to the window,
// as Qt does with the events of a real wheel (it does not pass on events sent by a program).
// Returns the widget that took the event, or none.
inline QWidget* wheel(QWidget& w, int notches) {
  QPointF local(w.rect().center());
  const QPointF global = w.mapToGlobal(local);
  for (QWidget* at = &w; at != nullptr; at = at->parentWidget()) {
    QWheelEvent event(local, global, QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    event.setAccepted(true);
    QCoreApplication::sendEvent(at, &event);
    if (event.isAccepted()) return at;
    if (at->isWindow()) break;
    local += QPointF(at->pos());
  }
  return nullptr;
}

// Types printable text one key at a time where the widget's cursor stands.
inline void type_keys(QWidget& w, const QString& text) {
  for (QChar c : text) key(w, Qt::Key_unknown, QString(c));
}

}  // namespace velt::testing

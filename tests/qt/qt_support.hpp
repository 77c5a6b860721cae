// One QApplication for a test program on the offscreen platform, and real input events.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QString>
#include <QWidget>
#include <cstdlib>
#include <functional>

#include "ui/qt/renderer.hpp"

namespace velt::testing {

inline QApplication& qt_app() {
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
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

inline void click(QWidget& w) {
  const QPointF at(w.width() / 2.0, w.height() / 2.0);
  const QPointF global = w.mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &release);
}

inline void key(QWidget& w, Qt::Key k, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
  QCoreApplication::sendEvent(&w, &press);
  QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier, text);
  QCoreApplication::sendEvent(&w, &release);
}

// Types printable text one key at a time.
inline void type(QWidget& w, const QString& text) {
  for (QChar c : text) key(w, Qt::Key_unknown, QString(c));
}

}  // namespace velt::testing

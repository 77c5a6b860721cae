/*
 * Shows the trace log's lines in a read-only, unwrapped, fixed-width text area and keeps it in
 * step with the log through the two callbacks the constructor registers with watch() and the
 * destructor removes. Lines the log already holds are copied in once at construction. Later lines
 * and clears arrive through the callbacks, which move to the text area's thread when called from
 * another one. "Сохранить" passes the log, the dialogs and the clock to save_exchange_log.
 * "Очистить" clears the log itself, and the area empties only through the clear callback.
 */
#include "ui/qt/exchange_log_window.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>
#include <utility>

#include "update/exchange_log.hpp"

namespace velt::ui::qt {
namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 500;

}  // namespace

ExchangeLogWindow::ExchangeLogWindow(TraceLog& log, Dialogs& dialogs, LocalClock clock)
    : log_(log), widget_(std::make_unique<QWidget>()) {
  QWidget& w = *widget_;
  w.setWindowTitle(QString::fromUtf8(kExchangeLogTitle));
  w.resize(kWidth, kHeight);
  // A window beside the main one: left open on its own, it does not keep the program running.
  w.setAttribute(Qt::WA_QuitOnClose, false);

  text_ = new QPlainTextEdit(&w);
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // The area keeps at most as many blocks as the log keeps lines and drops the oldest first, so
  // both hold the same newest lines.
  text_->setMaximumBlockCount(static_cast<int>(log.max_lines()));

  auto* save = new QPushButton(QString::fromUtf8(kSaveLogLabel), &w);
  auto* clear = new QPushButton(QString::fromUtf8(kClearLogLabel), &w);
  // The clock is moved into the lambda, so the window keeps no copy of it. `dialogs` is captured
  // by reference, so it must outlive the window.
  QObject::connect(save, &QPushButton::clicked, &w, [this, &dialogs, clock = std::move(clock)] {
    save_exchange_log(log_, dialogs, clock);
  });
  // This clears the log, not the text area. The area is emptied by the log's clear callback
  // registered below.
  QObject::connect(clear, &QPushButton::clicked, &w, [this] { log_.clear(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(save);
  buttons->addWidget(clear);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(&w);
  layout->addWidget(text_, 1);
  layout->addLayout(buttons);

  // Copies the lines the log already holds, so the window opens showing the existing trace.
  for (const auto& line : log.lines()) add_line(line);

  // The trace is written on the window thread; a line from any other thread is handed over.
  QPlainTextEdit* text = text_;
  // Both callbacks capture `this` or the text area. The destructor replaces them with an empty
  // watch, so no callback can reach a destroyed window.
  log.watch({
      [this, text](const std::string& line) {
        if (QThread::currentThread() == text->thread()) {
          add_line(line);
        } else {
          // `line` is captured by value because the caller's string may no longer exist when the
          // queued call runs on the text area's thread.
          QMetaObject::invokeMethod(
              text, [this, line] { add_line(line); }, Qt::QueuedConnection);
        }
      },
      [text] {
        if (QThread::currentThread() == text->thread()) {
          text->clear();
        } else {
          QMetaObject::invokeMethod(
              text, [text] { text->clear(); }, Qt::QueuedConnection);
        }
      },
  });
}

// Unhooks from the log before the widget and text area are destroyed. Without this, a later trace
// line would call into freed objects.
ExchangeLogWindow::~ExchangeLogWindow() {
  log_.watch({});
}

void ExchangeLogWindow::add_line(const std::string& line) {
  // Follow the newest line unless the operator has scrolled up to read an older one.
  QScrollBar* bar = text_->verticalScrollBar();
  // Read before appending, because appending raises the maximum and would make the view look as if
  // it were scrolled up.
  const bool at_bottom = bar->value() == bar->maximum();
  text_->appendPlainText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  if (at_bottom) bar->setValue(bar->maximum());
}

void ExchangeLogWindow::show() {
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
}

QWidget& ExchangeLogWindow::widget() {
  return *widget_;
}

QPlainTextEdit& ExchangeLogWindow::text_area() {
  return *text_;
}

}  // namespace velt::ui::qt

// Answers the application-modal windows of the real Qt dialogs the way a person does, one step
// per window as it comes up: a key where the keyboard focus is, a button, a file or a folder
// taken in a chooser. A window that comes up after the script has run out is closed (Escape,
// Cancel) and noted, so a test fails instead of hanging on it.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/qt_input.hpp"

namespace velt::testing {

class ModalScript {
 public:
  using Step = std::function<void(QWidget&)>;

  explicit ModalScript(std::vector<Step> steps) : steps_(std::move(steps)) {
    gui();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { answer_next(); });
    timer_.start();
  }

  // Every step was taken.
  bool finished() const { return next_ == steps_.size(); }

  // The text of every message box answered, in order.
  std::vector<std::string> texts;
  // Windows that came up after the last step.
  std::vector<std::string> unexpected;

 private:
  void answer_next() {
    QWidget* modal = QApplication::activeModalWidget();
    // A window is answered once; a chooser whose acceptance is on its way still shows.
    if (modal == nullptr || !modal->isVisible() || modal == answered_) return;
    answered_ = modal;
    // The text as it reads: without the invisible word joiners that keep a port on one line.
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      texts.push_back(QString(box->text()).remove(QChar(0x2060)).toStdString());
    }
    if (next_ < steps_.size()) {
      steps_[next_++](*modal);
      return;
    }
    unexpected.push_back(modal->windowTitle().toStdString());
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      unexpected.back() += ": " + QString(box->text()).remove(QChar(0x2060)).toStdString();
      key(*box, Qt::Key_Escape);
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    }
  }

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  QPointer<QWidget> answered_;
  QTimer timer_;
};

// A key pressed where the keyboard focus is in the window: Enter in a message box goes to the
// button that has the focus (its default).
inline ModalScript::Step press_key(int k) {
  return [k](QWidget& window) {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr || focus->window() != &window) focus = window.focusWidget();
    key(focus != nullptr ? *focus : window, k);
  };
}
inline ModalScript::Step enter() {
  return press_key(Qt::Key_Return);
}

// A click on a message box's button.
inline ModalScript::Step press(QMessageBox::StandardButton button) {
  return [button](QWidget& window) {
    if (auto* box = qobject_cast<QMessageBox*>(&window)) {
      if (QAbstractButton* b = box->button(button)) b->click();
    }
  };
}

// In a file chooser: takes `path` (a file, or for a folder chooser the folder). The chooser is
// accepted once this step has returned, so that a question it asks on the way (a file that
// exists) is answered by the next step.
inline ModalScript::Step choose(const std::string& path) {
  return [path](QWidget& window) {
    auto& chooser = dynamic_cast<QFileDialog&>(window);
    const QString target = QString::fromStdString(path);
    if (chooser.fileMode() == QFileDialog::Directory) {
      chooser.setDirectory(target);
    } else {
      chooser.selectFile(target);
    }
    QMetaObject::invokeMethod(&chooser, "accept", Qt::QueuedConnection);
  };
}

// Cancels a file chooser.
inline ModalScript::Step cancel_chooser() {
  return [](QWidget& window) { dynamic_cast<QFileDialog&>(window).reject(); };
}

}  // namespace velt::testing

#include "ui/qt/host.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <utility>

#include "ui/qt/renderer.hpp"
#include "ui/view.hpp"
#include "update/update.hpp"

namespace velt::ui::qt {
namespace {

// The main window. The program lives as long as it does: closing it closes every other window
// of the program (the exchange log window), so Qt's loop ends with it and the port is released
// on the way out.
class MainWindow : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (!event->isAccepted()) return;
    for (QWidget* other : QApplication::topLevelWidgets()) {
      if (other != this && other->isVisible()) other->close();
    }
  }
};

}  // namespace

Host::Host(App app, Link& link, Dialogs& dialogs, LocalClock clock, std::ostream& trace,
           Steps steps)
    : app_(std::move(app)),
      fx_{link, dialogs, std::move(clock), trace},
      steps_(std::move(steps)),
      window_(std::make_unique<MainWindow>()) {
  if (!steps_.update)
    steps_.update = [](App& a, const Message& m, Effects& fx) { update(a, m, fx); };
  if (!steps_.view) steps_.view = [](const App& a) { return view(a); };

  window_->setWindowTitle(QString::fromUtf8(kTitle));
  window_->resize(kWindowWidth, kWindowHeight);
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(window_.get());
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll_);

  renderer_ = std::make_unique<Renderer>([this](const Message& m) { dispatch(m); });
  scroll_->setWidget(renderer_->root());
  renderer_->render(steps_.view(app_));

  timer_ = new QTimer(window_.get());
  timer_->setInterval(kKeepAliveInterval);
  QObject::connect(timer_, &QTimer::timeout, [this] { dispatch(msg::PingKeepAlive{}); });
  timer_->start();
}

Host::~Host() {
  timer_->stop();
  // The drawn widgets go before the window that holds them.
  renderer_.reset();
}

void Host::dispatch(const Message& message) {
  pending_.push_back(message);
  if (running_) return;
  running_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{running_};
  while (!pending_.empty()) {
    const Message next = std::move(pending_.front());
    pending_.pop_front();
    steps_.update(app_, next, fx_);
    renderer_->render(steps_.view(app_));
  }
}

QWidget& Host::window() {
  return *window_;
}
const App& Host::app() const {
  return app_;
}
QTimer& Host::keep_alive_timer() {
  return *timer_;
}
Renderer& Host::renderer() {
  return *renderer_;
}

}  // namespace velt::ui::qt

// The main window: owns the state and the effects, runs update → view → render for every
// message, and sends PingKeepAlive every 20 seconds for the whole run.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>

#include "ui/element.hpp"
#include "update/app.hpp"
#include "update/effects.hpp"

class QScrollArea;
class QTimer;
class QWidget;

namespace velt::ui::qt {

class Renderer;

inline constexpr std::chrono::milliseconds kKeepAliveInterval{20000};
inline constexpr int kWindowWidth = 1024;
inline constexpr int kWindowHeight = 768;

class Host {
 public:
  using UpdateFn = std::function<void(App&, const Message&, Effects&)>;
  using ViewFn = std::function<Element(const App&)>;
  // The program's update step and view unless replaced (tests).
  struct Steps {
    UpdateFn update;
    ViewFn view;
  };

  Host(App app, Link& link, Dialogs& dialogs, LocalClock clock, std::ostream& trace,
       Steps steps = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Handles the message and every message that arrives meanwhile, one after the other, then
  // redraws. A message that comes while a step runs (a timer tick during a modal box or a
  // transfer) waits for that step to end.
  void dispatch(const Message& message);

  QWidget& window();
  const App& app() const;
  // The site registry the update steps record in; none records nothing.
  void set_registry(registry::Recorder* recorder) { fx_.registry = recorder; }
  QTimer& keep_alive_timer();
  Renderer& renderer();

 private:
  App app_;
  Effects fx_;
  Steps steps_;
  std::deque<Message> pending_;
  bool running_ = false;
  std::unique_ptr<QWidget> window_;
  QScrollArea* scroll_ = nullptr;
  std::unique_ptr<Renderer> renderer_;
  QTimer* timer_ = nullptr;
};

}  // namespace velt::ui::qt

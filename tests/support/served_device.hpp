// The program's real Qt serial backend against simulated devices served on pseudo-terminals:
// serving a device, the link the program reaches it through, and the bounds that keep such a
// test short and stop it from hanging.
#pragma once

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "sim/kvl_device.hpp"
#include "sim/pty_host.hpp"
#include "utils/bytes.hpp"
#include "utils/qt/qt_serial.hpp"
#include "utils/serial.hpp"

namespace velt::testing {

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

// Waits for replies, and pauses between exchanges, shortened to at most `cap`: a simulator on
// a pseudo-terminal answers in well under a millisecond, so the full 45 / 150 ms would only
// make the run long.
struct ShortWaits {
  std::chrono::milliseconds cap;
  Sleeper sleeper() const {
    return [cap = cap](std::chrono::milliseconds wanted) {
      std::this_thread::sleep_for(std::min(wanted, cap));
    };
  }
};
inline ShortWaits capped_sleep(std::chrono::milliseconds cap) {
  return {cap};
}
// The reply delay of the tests that cut the program's own: the handle's 45 ms. A simulated
// device on a pseudo-terminal answers well within it even on a loaded two-core machine under
// the sanitizers, which a shorter cap (15-20 ms) did not always leave room for; replies of
// known length and reader frames end as soon as they are complete, so it costs little.
inline constexpr std::chrono::milliseconds kTestReplyDelay{45};

// The Qt application object for a test program without windows (the serial port's socket
// notifiers want one); made once, it lives until the process ends.
inline void core_app() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "velt-test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// `device` served on a new pseudo-terminal. A test has nothing to do without its device, so
// failing to serve it throws, which fails the test.
template <class D>
sim::Served<D> serve_device(std::shared_ptr<D> device, sim::HostOptions options = {}) {
  auto served = sim::serve(std::move(device), std::move(options));
  if (!served) throw std::runtime_error("cannot serve the simulated device: " + served.error());
  return std::move(served.value());
}

// A simulated handle holding `memory` whose text record is `text`.
inline std::shared_ptr<sim::KvLDevice> kvl_handle(const std::string& text, const Bytes& memory) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(memory);
  device->set_text(text);
  return device;
}

// The program's end of the line: the real Qt serial backend and a link over it, under a
// watchdog that ends the test program should a test outlive `bound`.
struct SerialRig {
  // The program's own waits.
  explicit SerialRig(std::chrono::seconds bound) : watchdog(bound), link(backend) {}
  SerialRig(std::chrono::seconds bound, ShortWaits waits)
      : watchdog(bound), link(backend, waits.sleeper(), waits.cap) {}

  // `device` served on a new pseudo-terminal, with the link opened on it.
  template <class D>
  sim::Served<D> connect(std::shared_ptr<D> device, sim::HostOptions options = {}) {
    auto served = serve_device(std::move(device), std::move(options));
    // The system hands a pseudo-terminal's number out again as soon as it is free, while
    // another test program may still hold the serial port's lock under that number for a
    // moment: that one error is waited out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{3};
    for (;;) {
      auto opened = link.open_port(served.port());
      if (opened) break;
      const bool locked = opened.error().message.find("lock") != std::string::npos;
      if (!locked || std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("cannot open " + served.port() + ": " + opened.error().message);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    return served;
  }

  Watchdog watchdog;
  QtSerialBackend backend;
  Link link;
};

}  // namespace velt::testing

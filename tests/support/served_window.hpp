// The whole program on a simulated device, as an operator meets it: the device served on a
// pseudo-terminal, the program started with that port offered first, its window shown on Qt's
// offscreen platform and driven through the window driver. Only the dialogs are scripted.
#pragma once

#include <gtest/gtest.h>

#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "sim/pty_host.hpp"
#include "support/fake_dialogs.hpp"
#include "support/served_device.hpp"
#include "support/window_driver.hpp"
#include "ui/qt/host.hpp"
#include "utils/trace_log.hpp"

namespace velt::testing {

template <class D>
class ServedWindowTest : public ::testing::Test {
 protected:
  // Serves `device` (with the line and faults of `options`) and starts the program on it.
  void start(std::shared_ptr<D> device, sim::HostOptions options = {}) {
    gui();
    device_.emplace(serve_device(std::move(device), std::move(options)));
    host_ = start_program(rig_.link, dialogs_, trace_tee_, {device_->port()}, program_logo(),
                          backup_folder_);
    settle();
  }
  void TearDown() override {
    host_.reset();
    settle();
  }

  QWidget& window() { return host_->window(); }
  // Clicks the button labelled `label` and lets the window settle.
  void press(const std::string& label) {
    click(button(window(), label));
    settle();
  }

  // The program's own reply delays: a reply of unknown length (an identification before the
  // family is known) is whatever arrives within them, and a loaded machine can hold a
  // simulator's reply back longer than a shortened delay.
  SerialRig rig_{std::chrono::seconds{120}};
  std::optional<sim::Served<D>> device_;
  FakeDialogs dialogs_;
  // The trace as the program writes it: to "standard output" and to the exchange log.
  std::ostringstream trace_;
  TraceLog exchange_log_;
  TraceTee trace_tee_{trace_, exchange_log_};
  std::unique_ptr<ui::qt::Host> host_;
  // Where the program keeps its automatic backups; none when empty.
  std::string backup_folder_;
};

}  // namespace velt::testing

// A simulated reader behind an in-memory port, with the link, scripted dialogs and a trace
// buffer bound together as the update step's effects.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kvr_device.hpp"
#include "support/fake_dialogs.hpp"
#include "support/fake_serial.hpp"
#include "update/app.hpp"
#include "update/effects.hpp"

namespace velt::testing {

struct ReaderRig {
  sim::KvRDevice device;
  FakeBackend backend;
  std::shared_ptr<FakeWire> wire = backend.add_port("reader");
  RecordingSleeper sleeper;
  Link link{backend, sleeper.sleeper()};
  FakeDialogs dialogs;
  std::ostringstream trace;
  Effects fx{link, dialogs, [] { return std::tm{}; }, trace};
  App app;

  ReaderRig() {
    wire->responder = [this](ByteView request) { return device.receive(request); };
    (void)link.open_port("reader");
  }

  // Command byte of every request written, in order.
  std::vector<Byte> commands() const {
    std::vector<Byte> out;
    for (const auto& r : wire->requests) out.push_back(r.size() > 1 ? r[1] : 0xFF);
    return out;
  }

  std::vector<std::string> trace_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(trace.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::size_t count_line(const std::string& line) const {
    const auto lines = trace_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::size_t pauses(std::chrono::milliseconds duration) const {
    return static_cast<std::size_t>(
        std::count(sleeper.slept->begin(), sleeper.slept->end(), duration));
  }
};

}  // namespace velt::testing

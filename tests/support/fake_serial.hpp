// In-memory serial ports for tests: a port answers each written request through a responder
// (a device model, a script) and hands the reply out in reads of at most the asked size.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/serial.hpp"

namespace velt::testing {

struct FakeWire {
  // Called with every request written; returns the bytes the device sends back.
  std::function<Bytes(ByteView)> responder = [](ByteView) { return Bytes{}; };
  std::vector<Bytes> requests;     // every write, in order
  std::deque<Byte> incoming;       // bytes waiting to be read
  std::vector<std::size_t> reads;  // size asked by every read
  std::optional<TransportError> fail_write;
  std::optional<TransportError> fail_drain;
  // Fails the read with this index (0-based, counted over the port's life).
  std::optional<std::size_t> fail_read_at;
  std::size_t read_count = 0;
};

class FakePort : public SerialPort {
 public:
  explicit FakePort(std::shared_ptr<FakeWire> wire) : wire_(std::move(wire)) {}
  Status<TransportError> drain() override {
    if (wire_->fail_drain) return fail(*wire_->fail_drain);
    return Ok{};
  }
  Status<TransportError> write_all(ByteView bytes) override {
    if (wire_->fail_write) return fail(*wire_->fail_write);
    wire_->requests.emplace_back(bytes.begin(), bytes.end());
    Bytes reply = wire_->responder(bytes);
    wire_->incoming.insert(wire_->incoming.end(), reply.begin(), reply.end());
    return Ok{};
  }
  ReadResult read_some(std::size_t max) override {
    wire_->reads.push_back(max);
    const std::size_t index = wire_->read_count++;
    if (wire_->fail_read_at && *wire_->fail_read_at == index) {
      return fail(TransportError{"read failed"});
    }
    Bytes out;
    while (out.size() < max && !wire_->incoming.empty()) {
      out.push_back(wire_->incoming.front());
      wire_->incoming.pop_front();
    }
    return out;
  }

 private:
  std::shared_ptr<FakeWire> wire_;
};

class FakeBackend : public SerialBackend {
 public:
  // A port that can be opened; returns its wire for scripting and inspection.
  std::shared_ptr<FakeWire> add_port(const std::string& name) {
    auto wire = std::make_shared<FakeWire>();
    wires[name] = wire;
    names.push_back(name);
    return wire;
  }
  std::optional<std::vector<std::string>> list_ports() override {
    if (listing_fails) return std::nullopt;
    return names;
  }
  Result<std::unique_ptr<SerialPort>, TransportError> open(const std::string& name) override {
    opened.push_back(name);
    auto it = wires.find(name);
    if (it == wires.end() || refuse.count(name) != 0) {
      return fail(TransportError{"cannot open " + name});
    }
    return std::unique_ptr<SerialPort>(std::make_unique<FakePort>(it->second));
  }

  std::map<std::string, std::shared_ptr<FakeWire>> wires;
  std::vector<std::string> names;
  std::map<std::string, bool> refuse;
  std::vector<std::string> opened;
  bool listing_fails = false;
};

// A sleeper that records instead of waiting.
struct RecordingSleeper {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> slept =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  Sleeper sleeper() {
    auto s = slept;
    return [s](std::chrono::milliseconds d) { s->push_back(d); };
  }
};

}  // namespace velt::testing

// In-memory serial ports for tests: a port answers each written request through a responder
// (a device model, a script) and hands the reply out in reads of at most the asked size. No
// time passes: a wait with nothing to read returns at once, as if its time-out had run out.
#pragma once

#include <chrono>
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
  std::vector<Bytes> requests;                   // every write, in order
  std::deque<Byte> incoming;                     // bytes waiting to be read
  std::vector<std::size_t> reads;                // size asked by every read
  std::vector<std::chrono::milliseconds> waits;  // time-out of every read
  // Bytes that arrive while a read waits, one entry per read with a time-out that finds
  // nothing else to read.
  std::deque<Bytes> arriving;
  std::vector<std::size_t> discarded;  // bytes dropped by every discard
  std::function<void()> on_wait;       // called by every read with a time-out
  std::optional<TransportError> fail_write;
  std::optional<TransportError> fail_drain;
  // Fails the read with this index (0-based, counted over the port's life).
  std::optional<std::size_t> fail_read_at;
  // Fails the first read of the reply to the request with this index (0-based), however many
  // reads the link makes for each reply.
  std::optional<std::size_t> fail_reply_to;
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
  Result<std::size_t, TransportError> discard() override {
    const std::size_t count = wire_->incoming.size();
    wire_->incoming.clear();
    wire_->discarded.push_back(count);
    return count;
  }
  ReadResult wait_read(std::size_t max, std::chrono::milliseconds timeout) override {
    wire_->reads.push_back(max);
    wire_->waits.push_back(timeout);
    if (timeout.count() > 0 && wire_->on_wait) wire_->on_wait();
    if (wire_->incoming.empty() && timeout.count() > 0 && !wire_->arriving.empty()) {
      const Bytes late = std::move(wire_->arriving.front());
      wire_->arriving.pop_front();
      wire_->incoming.insert(wire_->incoming.end(), late.begin(), late.end());
    }
    const std::size_t index = wire_->read_count++;
    if (wire_->fail_read_at && *wire_->fail_read_at == index) {
      return fail(TransportError{"read failed"});
    }
    if (wire_->fail_reply_to && wire_->requests.size() == *wire_->fail_reply_to + 1) {
      wire_->fail_reply_to.reset();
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

// The serial link: one open port at a time, request/response exchanges with a fixed reply
// delay. Protocol code talks to `Link` only; the port itself comes from a `SerialBackend`
// (Qt in the program, scripted fakes in tests).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace velt {

// A failure of a port operation, carrying the system's message text.
struct TransportError {
  std::string message;
  bool operator==(const TransportError&) const = default;
};

// What a read of an open port gave: some bytes, nothing (time-out), or an error.
using ReadResult = Result<Bytes, TransportError>;

// One open serial port with the fixed line settings (38400 8N1, no flow control).
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Waits until all pending output has been transmitted.
  virtual Status<TransportError> drain() = 0;
  virtual Status<TransportError> write_all(ByteView bytes) = 0;
  // Returns at once with up to `max` bytes already received; an empty result means time-out.
  virtual ReadResult read_some(std::size_t max) = 0;
};

class SerialBackend {
 public:
  virtual ~SerialBackend() = default;
  // Names of the serial ports present, in the order the system reports them; none when the
  // enumeration itself failed.
  virtual std::optional<std::vector<std::string>> list_ports() = 0;
  virtual Result<std::unique_ptr<SerialPort>, TransportError> open(const std::string& name) = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds duration);

inline constexpr std::chrono::milliseconds kKvLReplyDelay{45};
inline constexpr std::chrono::milliseconds kDefaultReplyDelay{150};
inline constexpr std::size_t kReadChunk = 16;

// Holds the one open port (the port slot) and the reply delay, each behind its own mutex,
// always taken port first.
class Link {
 public:
  explicit Link(SerialBackend& backend, Sleeper sleep = real_sleep);

  std::optional<std::vector<std::string>> list_ports();
  // Opens `name` and puts it in the slot. On failure the previous port stays in use.
  Status<TransportError> open_port(const std::string& name);
  // One complete exchange; an empty reply when no port is open.
  Result<Bytes, TransportError> transact(ByteView request);

  // 45 ms when the text contains "KV-L", otherwise 150 ms.
  void set_reply_delay(std::string_view kind_text);
  std::chrono::milliseconds reply_delay() const;
  bool has_port() const;
  // A wait between exchanges, through the same sleeper as the reply delay.
  void pause(std::chrono::milliseconds duration) const { sleep_(duration); }

 private:
  SerialBackend& backend_;
  Sleeper sleep_;
  mutable std::mutex port_mutex_;
  std::unique_ptr<SerialPort> port_;
  mutable std::mutex delay_mutex_;
  std::chrono::milliseconds delay_{kDefaultReplyDelay};
};

}  // namespace velt

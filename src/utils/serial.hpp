// The serial link: one open port at a time, request/response exchanges that never mix the
// replies of two requests. Protocol code talks to `Link` only; the port itself comes from a
// `SerialBackend` (Qt in the program, scripted fakes in tests).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace velt {

// What went wrong on the line: the port itself failed (the system's text), or the port is fine
// but the device sent more than a reply can hold, or the line never fell quiet.
enum class LineFault {
  Port,
  OverlongReply,
  NeverQuiet,
};

// A failure of a port operation, carrying the system's message text (or the link's own, in
// English, for the trace).
struct TransportError {
  std::string message;
  LineFault fault = LineFault::Port;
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
  // Throws away every byte received and not yet read; returns how many there were.
  virtual Result<std::size_t, TransportError> discard() = 0;
  // Waits up to `timeout` for received bytes and returns up to `max` of them as soon as there
  // are any. An empty result means that nothing arrived within the whole time-out; a zero
  // time-out takes only what has already been received.
  virtual ReadResult wait_read(std::size_t max, std::chrono::milliseconds timeout) = 0;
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
// Most bytes one exchange of unknown reply length collects: far more than any reply of these
// devices, so only a wrong device streaming bytes gets there.
inline constexpr std::size_t kReplyCap = 4096;
// Added to the reply delay and the transfer time of a reply of known length before it counts
// as short: a USB serial adapter holds received bytes back for up to 16 ms (its latency
// timer), a loaded system's timers and scheduling add about as much again (a Windows timer
// tick is 15.6 ms), and a device may start its reply a little after the nominal delay.
inline constexpr std::chrono::milliseconds kReplyMargin{50};
// The time `count` bytes take on the line at 38400 baud (10 bits a byte), rounded up.
std::chrono::milliseconds line_time(std::size_t count);

// A reply that is one frame: its start byte, one byte, a length byte L, then L bytes (L >= 2;
// the last two of them check the frame, as `sound` tells). Bytes before a start byte, frames
// that are not sound, and a complete frame followed by another (replies come in order, so the
// earlier one is stale) are dropped and traced; the reply is the last sound frame.
struct FramedReply {
  Byte start = 0;
  std::function<bool(ByteView frame)> sound;
};

// When the reply of an exchange is complete.
//   std::monostate: whatever arrived within the reply delay (its length is unknown);
//   std::size_t:    exactly that many bytes;
//   FramedReply:    one sound frame.
using ReplyEnd = std::variant<std::monostate, std::size_t, FramedReply>;

// The text of the failure of an exchange whose line never fell quiet within `wait`.
std::string restless_line_text(std::chrono::milliseconds wait);

// Holds the one open port (the port slot) and the reply delay, each behind its own mutex,
// always taken port first.
//
// A reply never carries bytes of another request: what is waiting is discarded before each
// request (one trace line says how many bytes), a reply of known shape (a length, a frame)
// ends as soon as it is complete, and such a reply is started only on a quiet line when the
// exchange before it may still have bytes on their way (its reply length was unknown, or it
// came short, over-long or not at all). Every wait has an overall deadline.
//
// Every byte the link receives and does not hand out as part of a reply is counted
// (`dropped_bytes`): a caller that reads many replies in a row checks with `await_quiet` and
// the count that no byte came that might have shifted one of them.
class Link {
 public:
  // `wait_cap` shortens every wait for a reply to at most that long (tests against
  // simulators that answer at once); the program waits the full reply delay.
  explicit Link(SerialBackend& backend, Sleeper sleep = real_sleep,
                std::optional<std::chrono::milliseconds> wait_cap = std::nullopt);

  std::optional<std::vector<std::string>> list_ports();
  // Opens `name` and puts it in the slot. On failure the previous port stays in use.
  Status<TransportError> open_port(const std::string& name);
  // One complete exchange; an empty reply when no port is open. The reply is whatever
  // arrived within the reply delay, at most kReplyCap bytes (more fails the exchange).
  // A port error empties the slot, so the same port can be opened afresh.
  Result<Bytes, TransportError> transact(ByteView request);
  // An exchange whose reply is `reply_length` bytes long: complete as soon as they have
  // arrived, short when they have not by the reply delay plus their line time plus
  // kReplyMargin. A byte beyond `reply_length` makes the reply one byte too long: callers
  // treat it like a short one, and the next reply of known length starts on a quiet line.
  Result<Bytes, TransportError> transact(ByteView request, std::size_t reply_length);
  // An exchange whose reply is one frame: complete as soon as a sound frame has arrived (its
  // length byte tells when), and empty when none has by the reply delay plus the frame's line
  // time plus kReplyMargin. What was dropped on the way is traced.
  Result<Bytes, TransportError> transact(ByteView request, const FramedReply& frame);
  // Waits until the line has been quiet for the reply delay (at most the reply delay plus the
  // line time of kReplyCap bytes, else it fails as a restless line); returns the bytes that
  // came meanwhile, which are dropped, counted and traced. Nothing when no port is open.
  Result<std::size_t, TransportError> await_quiet();
  // Bytes received and dropped since the port was opened: stale bytes before requests, bytes
  // beyond a complete reply, bytes of no frame, bytes that came while waiting for quiet.
  std::size_t dropped_bytes() const;
  // Where the link's own lines go (discarded stale bytes, an over-long reply); none at first.
  void set_trace(std::ostream& trace);

  // 45 ms when the text contains "KV-L", otherwise 150 ms.
  void set_reply_delay(std::string_view kind_text);
  std::chrono::milliseconds reply_delay() const;
  bool has_port() const;
  // A wait between exchanges, through the same sleeper as the reply delay.
  void pause(std::chrono::milliseconds duration) const { sleep_(duration); }

 private:
  Result<Bytes, TransportError> exchange(ByteView request, const ReplyEnd& end);
  Status<TransportError> wait_for_quiet(std::chrono::milliseconds quiet, std::size_t& discarded);
  // Reads until the reply is complete as `end` says, or until its deadline.
  Result<Bytes, TransportError> collect(const ReplyEnd& end, std::chrono::milliseconds delay);
  void trace_line(const std::string& line);
  // Ends an exchange on a port error: the port leaves the slot.
  Failure<TransportError> lost(TransportError error);
  // Ends an exchange that got more than it may collect: what came is dropped, the port stays.
  Failure<TransportError> overflow(std::size_t limit);
  std::chrono::milliseconds wait_for(std::chrono::milliseconds wanted) const;

  SerialBackend& backend_;
  Sleeper sleep_;
  std::optional<std::chrono::milliseconds> wait_cap_;
  mutable std::mutex port_mutex_;
  std::unique_ptr<SerialPort> port_;
  // Bytes of an earlier reply may still be on their way (port mutex).
  bool line_unsettled_ = false;
  std::ostream* trace_ = nullptr;  // port mutex
  std::size_t dropped_ = 0;        // port mutex
  mutable std::mutex delay_mutex_;
  std::chrono::milliseconds delay_{kDefaultReplyDelay};
};

}  // namespace velt

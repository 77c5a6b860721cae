#include "utils/serial.hpp"

#include <algorithm>
#include <thread>

namespace velt {
namespace {

using Clock = std::chrono::steady_clock;

// What is left of the time until `deadline`, rounded up to whole milliseconds; zero once it
// has passed.
std::chrono::milliseconds until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::string discarded_line(std::size_t count) {
  return "Discarded " + std::to_string(count) + " stale bytes before the request";
}

std::string quiet_line(std::size_t count) {
  return "Discarded " + std::to_string(count) + " bytes while waiting for a quiet line";
}

}  // namespace

void real_sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::string restless_line_text(std::chrono::milliseconds wait) {
  return "The line did not fall quiet within " + std::to_string(wait.count()) +
         " ms; the exchange was abandoned";
}

std::chrono::milliseconds line_time(std::size_t count) {
  constexpr std::size_t kBitsPerSecond = 38400;
  return std::chrono::milliseconds{(count * 10 * 1000 + kBitsPerSecond - 1) / kBitsPerSecond};
}

Link::Link(SerialBackend& backend, Sleeper sleep, std::optional<std::chrono::milliseconds> wait_cap)
    : backend_(backend), sleep_(std::move(sleep)), wait_cap_(wait_cap) {}

std::optional<std::vector<std::string>> Link::list_ports() {
  return backend_.list_ports();
}

Status<TransportError> Link::open_port(const std::string& name) {
  std::lock_guard port_lock(port_mutex_);
  auto opened = backend_.open(name);
  if (!opened) return fail(opened.error());
  // Replacing the slot's content closes the port that was there.
  port_ = std::move(opened.value());
  // What a device sent before the port was opened is dropped before the first request.
  line_unsettled_ = false;
  return Ok{};
}

Result<Bytes, TransportError> Link::transact(ByteView request) {
  return exchange(request, std::monostate{});
}

Result<Bytes, TransportError> Link::transact(ByteView request, std::size_t reply_length) {
  return exchange(request, reply_length);
}

Result<Bytes, TransportError> Link::transact(ByteView request, const FramedReply& frame) {
  return exchange(request, frame);
}

void Link::set_trace(std::ostream& trace) {
  std::lock_guard port_lock(port_mutex_);
  trace_ = &trace;
}

std::size_t Link::dropped_bytes() const {
  std::lock_guard port_lock(port_mutex_);
  return dropped_;
}

void Link::trace_line(const std::string& line) {
  if (trace_ != nullptr) *trace_ << line << "\n";
}

std::chrono::milliseconds Link::wait_for(std::chrono::milliseconds wanted) const {
  return wait_cap_ ? std::min(wanted, *wait_cap_) : wanted;
}

Failure<TransportError> Link::lost(TransportError error) {
  port_.reset();
  return fail(std::move(error));
}

Failure<TransportError> Link::overflow(std::size_t limit) {
  TransportError error{"The device sent more than the " + std::to_string(limit) +
                           " bytes of a reply; the exchange was abandoned",
                       LineFault::OverlongReply};
  trace_line(error.message);
  // Whatever is still waiting goes too; bytes still coming are dropped before the next request.
  if (auto gone = port_->discard()) dropped_ += gone.value();
  line_unsettled_ = true;
  return fail(std::move(error));
}

Result<std::size_t, TransportError> Link::await_quiet() {
  std::lock_guard port_lock(port_mutex_);
  if (!port_) return std::size_t{0};
  std::size_t discarded = 0;
  if (auto quiet = wait_for_quiet(wait_for(reply_delay()), discarded); !quiet) {
    return fail(quiet.error());
  }
  if (discarded > 0) trace_line(quiet_line(discarded));
  return discarded;
}

Result<Bytes, TransportError> Link::exchange(ByteView request, const ReplyEnd& end) {
  std::lock_guard port_lock(port_mutex_);
  if (!port_) return Bytes{};

  const std::chrono::milliseconds delay = wait_for(reply_delay());

  // Nothing stale: a reply of known shape starts on a quiet line, and whatever is waiting is
  // dropped before any request.
  std::size_t discarded = 0;
  if (!std::holds_alternative<std::monostate>(end) && line_unsettled_) {
    if (auto quiet = wait_for_quiet(delay, discarded); !quiet) return fail(quiet.error());
  }
  auto stale = port_->discard();
  if (!stale) return lost(stale.error());
  discarded += stale.value();
  dropped_ += stale.value();
  if (discarded > 0) trace_line(discarded_line(discarded));

  if (auto s = port_->drain(); !s) return lost(s.error());
  if (auto s = port_->write_all(request); !s) return lost(s.error());
  if (auto s = port_->drain(); !s) return lost(s.error());

  return collect(end, delay);
}

// Waits until nothing has arrived for `quiet`, dropping what comes meanwhile. The whole wait
// ends at `quiet` plus the line time of kReplyCap bytes: a device that keeps sending, however
// slowly, fails the exchange then (or once more than kReplyCap bytes have been dropped).
Status<TransportError> Link::wait_for_quiet(std::chrono::milliseconds quiet,
                                            std::size_t& discarded) {
  const auto limit = quiet + line_time(kReplyCap);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto wait = std::min(quiet, until(deadline));
    auto got = port_->wait_read(kReplyCap, wait);
    if (!got) return lost(got.error());
    dropped_ += got->size();
    discarded += got->size();
    if (got->empty() && wait == quiet) break;
    if (discarded > kReplyCap) return overflow(kReplyCap);
    if (got->empty() || until(deadline).count() == 0) {
      TransportError error{restless_line_text(limit), LineFault::NeverQuiet};
      trace_line(error.message);
      line_unsettled_ = true;
      return fail(std::move(error));
    }
  }
  line_unsettled_ = false;
  return Ok{};
}

namespace {

// What is still missing of a reply: at least `need` more bytes (none: complete), out of a
// reply `length` bytes long on the line (sizes the deadline).
struct Missing {
  std::size_t need;
  std::size_t length;
};

constexpr std::size_t kFrameHeader = 3;
constexpr std::size_t kShortestFrame = kFrameHeader + 2;

// The bytes of a framed reply as they arrive: the last sound frame, and what came after it.
class FrameAssembly {
 public:
  explicit FrameAssembly(const FramedReply& rule) : rule_(rule) {}

  Bytes frame;
  std::size_t junk = 0;        // bytes outside any frame, dropped
  std::vector<Bytes> stale;    // sound frames followed by a later one
  std::vector<Bytes> unsound;  // frames whose check failed

  // Takes `bytes`; returns what is missing before the reply is complete.
  Missing add(ByteView bytes) {
    rest_.insert(rest_.end(), bytes.begin(), bytes.end());
    for (;;) {
      const auto at = std::find(rest_.begin(), rest_.end(), rule_.start);
      junk += static_cast<std::size_t>(at - rest_.begin());
      rest_.erase(rest_.begin(), at);
      if (rest_.empty()) {
        return {frame.empty() ? kShortestFrame : 0, std::max(frame.size(), kShortestFrame)};
      }
      if (rest_.size() < kFrameHeader) return {kShortestFrame - rest_.size(), kShortestFrame};
      if (rest_[2] < 2) {  // too short to hold its check: the start byte was no frame's
        drop_junk(1);
        continue;
      }
      const std::size_t total = kFrameHeader + rest_[2];
      const ByteView whole(rest_.data(), std::min(total, rest_.size()));
      if (rest_.size() >= total && rule_.sound(whole)) {
        if (!frame.empty()) stale.push_back(frame);
        frame.assign(whole.begin(), whole.end());
        rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(total));
        continue;
      }
      // A start byte inside may begin a sound frame that is already complete: the first one
      // was a stray byte.
      if (const std::size_t later = sound_frame_inside(whole.size())) {
        drop_junk(later);
        continue;
      }
      if (rest_.size() >= total) {
        unsound.emplace_back(whole.begin(), whole.end());
        rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(total));
        continue;
      }
      return {total - rest_.size(), total};
    }
  }

  // Bytes of a frame that never came whole, dropped at the deadline.
  std::size_t unfinished() const { return rest_.size(); }

 private:
  void drop_junk(std::size_t count) {
    junk += count;
    rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  // The offset in 1..`within` of a complete sound frame in `rest_`, or 0.
  std::size_t sound_frame_inside(std::size_t within) const {
    for (std::size_t q = 1; q < within; ++q) {
      if (rest_[q] != rule_.start || q + kFrameHeader > rest_.size()) continue;
      const std::size_t total = kFrameHeader + rest_[q + 2];
      if (rest_[q + 2] < 2 || q + total > rest_.size()) continue;
      if (rule_.sound(ByteView(rest_.data() + q, total))) return q;
    }
    return 0;
  }

  const FramedReply& rule_;
  Bytes rest_;
};

}  // namespace

Result<Bytes, TransportError> Link::collect(const ReplyEnd& end, std::chrono::milliseconds delay) {
  const auto start = Clock::now();
  const auto* length = std::get_if<std::size_t>(&end);
  const auto* framed = std::get_if<FramedReply>(&end);
  std::optional<FrameAssembly> frames;
  if (framed != nullptr) frames.emplace(*framed);

  Bytes reply;
  // What is missing of the reply so far; a reply of unknown length is never complete, and
  // ends at the reply delay or at kReplyCap.
  auto missing = [&]() -> Missing {
    if (length != nullptr) return {*length - std::min(*length, reply.size()), *length};
    if (frames) return frames->add(reply);
    return {kReplyCap + 1 - reply.size(), 0};
  };
  auto deadline_for = [&](const Missing& m) {
    if (length == nullptr && !frames) return start + delay;
    return start + delay + line_time(m.length) + kReplyMargin;
  };

  Missing left = missing();
  bool looked_beyond = false;
  for (;;) {
    if (frames) reply.clear();  // the assembly holds what came
    if (left.need == 0) {
      // Complete. A byte already waiting beyond it: for a reply of known length the reply is
      // one byte too long; for a frame, it may begin the frame that answers this request.
      if (looked_beyond) break;
      looked_beyond = true;
      auto more = port_->wait_read(length != nullptr ? 1 : kReplyCap, std::chrono::milliseconds{0});
      if (!more) return lost(more.error());
      if (more->empty()) break;
      if (length != nullptr) {
        reply.insert(reply.end(), more->begin(), more->end());
        break;
      }
      reply = std::move(more.value());
      left = missing();
      looked_beyond = left.need == 0;
      continue;
    }
    auto got = port_->wait_read(left.need, until(deadline_for(left)));
    if (!got) return lost(got.error());
    if (got->empty()) break;
    reply.insert(reply.end(), got->begin(), got->end());
    if (length == nullptr && !frames && reply.size() > kReplyCap) return overflow(kReplyCap);
    left = missing();
  }

  if (length != nullptr) {
    // Short or over-long: the rest may still come, so the next reply of known shape waits for
    // a quiet line first, and a device that never falls quiet ends it.
    line_unsettled_ = reply.size() != *length;
    return reply;
  }
  if (!frames) {
    // A reply of unknown length may go on after the delay.
    line_unsettled_ = true;
    return reply;
  }

  FrameAssembly& assembly = *frames;
  for (const Bytes& frame : assembly.stale)
    trace_line("Dropped a stale frame: " + hex2_list(frame));
  for (const Bytes& frame : assembly.unsound) {
    trace_line("Dropped a frame whose check fails: " + hex2_list(frame));
  }
  const std::size_t outside = assembly.junk + assembly.unfinished();
  if (outside > 0) trace_line("Dropped " + std::to_string(outside) + " bytes outside a frame");
  std::size_t dropped = outside;
  for (const Bytes& frame : assembly.stale) dropped += frame.size();
  for (const Bytes& frame : assembly.unsound) dropped += frame.size();
  dropped_ += dropped;
  line_unsettled_ = assembly.frame.empty() || assembly.unfinished() > 0;
  return std::move(assembly.frame);
}

void Link::set_reply_delay(std::string_view kind_text) {
  std::lock_guard delay_lock(delay_mutex_);
  delay_ = kind_text.find("KV-L") != std::string_view::npos ? kKvLReplyDelay : kDefaultReplyDelay;
}

std::chrono::milliseconds Link::reply_delay() const {
  std::lock_guard delay_lock(delay_mutex_);
  return delay_;
}

bool Link::has_port() const {
  std::lock_guard port_lock(port_mutex_);
  return port_ != nullptr;
}

}  // namespace velt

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

}  // namespace

void real_sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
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
  return exchange(request, std::nullopt);
}

Result<Bytes, TransportError> Link::transact(ByteView request, std::size_t reply_length) {
  return exchange(request, reply_length);
}

void Link::set_trace(std::ostream& trace) {
  std::lock_guard port_lock(port_mutex_);
  trace_ = &trace;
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
                       " bytes of a reply; the exchange was abandoned"};
  if (trace_ != nullptr) *trace_ << error.message << "\n";
  // Whatever is still waiting goes too; bytes still coming are dropped before the next request.
  (void)port_->discard();
  line_unsettled_ = true;
  return fail(std::move(error));
}

Result<Bytes, TransportError> Link::exchange(ByteView request, std::optional<std::size_t> length) {
  std::lock_guard port_lock(port_mutex_);
  if (!port_) return Bytes{};

  std::chrono::milliseconds delay;
  {
    std::lock_guard delay_lock(delay_mutex_);
    delay = delay_;
  }
  delay = wait_for(delay);

  // Nothing stale: a reply of known length starts on a quiet line, and whatever is waiting is
  // dropped before any request.
  std::size_t discarded = 0;
  if (length && line_unsettled_) {
    if (auto quiet = wait_for_quiet(delay, discarded); !quiet) return fail(quiet.error());
  }
  auto stale = port_->discard();
  if (!stale) return lost(stale.error());
  discarded += stale.value();
  if (discarded > 0 && trace_ != nullptr) *trace_ << discarded_line(discarded) << "\n";

  if (auto s = port_->drain(); !s) return lost(s.error());
  if (auto s = port_->write_all(request); !s) return lost(s.error());
  if (auto s = port_->drain(); !s) return lost(s.error());

  if (length) return collect(*length, delay + line_time(*length) + kReplyMargin);
  return collect_for(delay);
}

// Waits until nothing has arrived for `quiet`, dropping what comes meanwhile. A device that
// never stops sending fails the exchange once more than kReplyCap bytes have been dropped.
Status<TransportError> Link::wait_for_quiet(std::chrono::milliseconds quiet,
                                            std::size_t& discarded) {
  for (;;) {
    auto got = port_->wait_read(kReplyCap, quiet);
    if (!got) return lost(got.error());
    if (got->empty()) break;
    discarded += got->size();
    if (discarded > kReplyCap) return overflow(kReplyCap);
  }
  line_unsettled_ = false;
  return Ok{};
}

Result<Bytes, TransportError> Link::collect(std::size_t length, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  Bytes reply;
  reply.reserve(length);
  while (reply.size() < length) {
    auto got = port_->wait_read(length - reply.size(), until(deadline));
    if (!got) return lost(got.error());
    if (got->empty()) break;
    reply.insert(reply.end(), got->begin(), got->end());
  }
  if (reply.size() < length) {
    // The rest may still come; the next reply of known length waits for a quiet line first.
    line_unsettled_ = true;
    return reply;
  }
  // A byte already waiting beyond the reply's length: not the reply that was asked for. The
  // caller sees one byte too many and may ask again; that request starts on a quiet line, and a
  // device that never falls quiet ends it at kReplyCap.
  auto more = port_->wait_read(1, std::chrono::milliseconds{0});
  if (!more) return lost(more.error());
  reply.insert(reply.end(), more->begin(), more->end());
  line_unsettled_ = !more->empty();
  return reply;
}

Result<Bytes, TransportError> Link::collect_for(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  Bytes reply;
  for (;;) {
    // After the delay only what has already arrived is taken.
    auto got = port_->wait_read(kReplyCap + 1 - reply.size(), until(deadline));
    if (!got) return lost(got.error());
    if (got->empty()) break;
    reply.insert(reply.end(), got->begin(), got->end());
    if (reply.size() > kReplyCap) return overflow(kReplyCap);
  }
  // A reply of unknown length may go on after the delay.
  line_unsettled_ = true;
  return reply;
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

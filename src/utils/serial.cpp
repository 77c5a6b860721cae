#include "utils/serial.hpp"

#include <thread>

namespace velt {

void real_sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

Link::Link(SerialBackend& backend, Sleeper sleep) : backend_(backend), sleep_(std::move(sleep)) {}

std::optional<std::vector<std::string>> Link::list_ports() {
  return backend_.list_ports();
}

Status<TransportError> Link::open_port(const std::string& name) {
  std::lock_guard port_lock(port_mutex_);
  auto opened = backend_.open(name);
  if (!opened) return fail(opened.error());
  // Replacing the slot's content closes the port that was there.
  port_ = std::move(opened.value());
  return Ok{};
}

Result<Bytes, TransportError> Link::transact(ByteView request) {
  std::lock_guard port_lock(port_mutex_);
  if (!port_) return Bytes{};

  if (auto s = port_->drain(); !s) return fail(s.error());
  if (auto s = port_->write_all(request); !s) return fail(s.error());
  if (auto s = port_->drain(); !s) return fail(s.error());

  std::chrono::milliseconds delay;
  {
    std::lock_guard delay_lock(delay_mutex_);
    delay = delay_;
  }
  sleep_(delay);

  Bytes reply;
  for (;;) {
    auto chunk = port_->read_some(kReadChunk);
    if (!chunk) return fail(chunk.error());
    const Bytes& got = chunk.value();
    reply.insert(reply.end(), got.begin(), got.end());
    if (got.size() < kReadChunk) break;
  }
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

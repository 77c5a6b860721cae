#include "sim/pty_host.hpp"

#ifdef _WIN32

namespace velt::sim {

Result<std::unique_ptr<PtyHost>, std::string> PtyHost::start(std::shared_ptr<Device>, HostOptions) {
  return fail(std::string("pseudo-terminals are not available on this system"));
}

}  // namespace velt::sim

#else

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace velt::sim {
namespace {

using Clock = std::chrono::steady_clock;

// A request received only in part is dropped after this much silence on the line.
constexpr std::chrono::milliseconds kInterByteTimeout{100};
// Upper bound of one wait, so a lost wake-up can never park the thread for long.
constexpr std::chrono::milliseconds kMaxWait{200};
constexpr std::chrono::milliseconds kPause{5};
constexpr Byte kKvLReadMemory = 0x03;

std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Reply bytes due on the line at a given time.
struct Slice {
  Clock::time_point due;
  Bytes bytes;
};

class PosixPtyHost final : public PtyHost {
 public:
  PosixPtyHost(std::shared_ptr<Device> device, HostOptions options)
      : device_(std::move(device)), options_(std::move(options)) {}

  ~PosixPtyHost() override {
    stop();
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  Result<Ok, std::string> open_line() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) return fail(system_error("posix_openpt"));
    if (::grantpt(master_) != 0) return fail(system_error("grantpt"));
    if (::unlockpt(master_) != 0) return fail(system_error("unlockpt"));
    char name[256];
    if (::ptsname_r(master_, name, sizeof name) != 0) return fail(system_error("ptsname"));
    path_ = name;
    // The host holds the slave side open itself: without any slave open the master reports a
    // hang-up on every poll, and the line discipline settings would be lost between opens.
    held_slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (held_slave_ < 0) return fail(system_error("open slave"));
    termios tio{};
    if (::tcgetattr(held_slave_, &tio) != 0) return fail(system_error("tcgetattr"));
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B38400);
    ::cfsetospeed(&tio, B38400);
    if (::tcsetattr(held_slave_, TCSANOW, &tio) != 0) return fail(system_error("tcsetattr"));
    if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
      return fail(system_error("fcntl"));
    }
    if (::pipe(wake_) != 0) return fail(system_error("pipe"));
    answered_ = baseline_ = device_->requests_handled();
    thread_ = std::thread([this] { serve(); });
    return Ok{};
  }

  std::string port_path() const override { return path_; }

  void with_device(const std::function<void(Device&)>& fn) override {
    std::lock_guard lock(device_mutex_);
    fn(*device_);
  }

  void await_sent() override {
    std::unique_lock lock(sent_mutex_);
    sent_.wait(lock, [this] { return unsent_ == 0; });
  }

  void swap_device(std::shared_ptr<Device> device) override {
    std::lock_guard lock(device_mutex_);
    device_ = std::move(device);
    swapped_ = true;
  }

  void stop() override {
    std::lock_guard lock(stop_mutex_);
    if (thread_.joinable()) {
      stopping_ = true;
      const char wake = 1;
      [[maybe_unused]] auto written = ::write(wake_[1], &wake, 1);
      thread_.join();
    }
    close_line();
  }

 private:
  void close_line() {
    if (master_ >= 0) ::close(master_);
    if (held_slave_ >= 0) ::close(held_slave_);
    master_ = -1;
    held_slave_ = -1;
  }

  void serve() {
    while (!stopping_) {
      const auto now = Clock::now();
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxWait);
      bool want_write = streaming();
      if (dripping_) {
        wait =
            next_drip_ <= now
                ? std::chrono::nanoseconds{0}
                : std::min(wait,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(next_drip_ - now));
      }
      if (!out_.empty()) {
        if (out_.front().due <= now) {
          want_write = true;  // only blocked writes get here: wait until the line takes more
        } else {
          wait = std::min(
              wait, std::chrono::duration_cast<std::chrono::nanoseconds>(out_.front().due - now));
        }
      }
      if (!partial_.empty()) {
        const auto idle_at = last_input_ + kInterByteTimeout;
        wait = idle_at <= now
                   ? std::chrono::nanoseconds{0}
                   : std::min(wait,
                              std::chrono::duration_cast<std::chrono::nanoseconds>(idle_at - now));
      }

      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master_, 0, 0}};
      nfds_t count = 1;
      if (master_ >= 0) {
        fds[1].events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
        count = 2;
      }
      const timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                             static_cast<long>(wait.count() % 1000000000)};
      const int ready = ::ppoll(fds, count, &timeout, nullptr);
      if (ready < 0 && errno != EINTR) break;
      if (stopping_ || (fds[0].revents & POLLIN) != 0) break;

      if (count == 2 && (fds[1].revents & POLLIN) != 0) read_input();
      if (!partial_.empty() && Clock::now() >= last_input_ + kInterByteTimeout) {
        std::lock_guard lock(device_mutex_);
        device_->line_idle();
        partial_.clear();
      }
      write_due();
      note_unsent(out_.size());
    }
    note_unsent(0);  // nothing more will be sent
  }

  void note_unsent(std::size_t slices) {
    {
      std::lock_guard lock(sent_mutex_);
      unsent_ = slices;
    }
    sent_.notify_all();
  }

  void read_input() {
    Byte buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      // Not expected while the host holds the slave open; never spin on it.
      if (n < 0 && errno != EAGAIN && errno != EINTR) std::this_thread::sleep_for(kPause);
      return;
    }
    last_input_ = Clock::now();
    if (options_.faults.hang_up_after && answered_ - baseline_ >= *options_.faults.hang_up_after) {
      // The device vanishes with the request unanswered.
      out_.clear();
      partial_.clear();
      close_line();
      return;
    }
    // The request after the last one answered starts the stream; it gets no answer of its own.
    const auto& after = options_.faults.stream_after;
    if (after && answered_ - baseline_ >= *after) streaming_ = true;
    const auto& drip = options_.faults.drip_after;
    if (drip && !dripping_ && answered_ - baseline_ >= *drip) {
      dripping_ = true;
      next_drip_ = Clock::now() + options_.faults.drip_every;
    }
    const ByteView input(buffer, static_cast<std::size_t>(n));
    Bytes reply;
    std::size_t handled = 0;
    {
      std::lock_guard lock(device_mutex_);
      if (swapped_) {
        // The count of answered requests goes on from where the old device left it.
        swapped_ = false;
        const std::size_t now = device_->requests_handled();
        baseline_ = baseline_ + now - answered_;
        answered_ = now;
      }
      reply = device_->receive(input);
      handled = device_->requests_handled();
    }
    partial_.insert(partial_.end(), input.begin(), input.end());
    if (handled == answered_) return;
    answered_ = handled;
    const Bytes request = std::move(partial_);
    partial_.clear();
    bool stalled = false;
    if (aimed_at(request)) {
      const AimedFault& aimed = *options_.aimed;
      stalled = aimed.stray > 0 || aimed.held_back > 0;
      if (aimed.hang_up) {
        // The device vanishes before it answers.
        out_.clear();
        close_line();
        return;
      }
      if (aimed.cut_to) reply.resize(std::min(reply.size(), *aimed.cut_to));
      if (aimed.late_by > std::chrono::milliseconds{0} && !reply.empty()) {
        // Out of turn, in one piece: the replies after it are not held back behind it.
        enqueue({Clock::now() + options_.latency + aimed.late_by, reply});
        return;
      }
    }
    if (options_.faults.silent || reply.empty() || streaming_ || dripping_) return;
    const auto& short_at = options_.faults.short_at_address;
    if (short_at && request.size() >= 4 && request[0] == kKvLReadMemory &&
        static_cast<std::uint16_t>(request[1] * 256 + request[2]) == *short_at) {
      reply.resize(std::min(reply.size(), options_.faults.short_length));
    }
    const auto& only = options_.faults.only_request;
    const std::size_t number = answered_ - baseline_;  // this request, counted from 1
    if (stalled) {
      schedule_stalled(reply);
      return;
    }
    schedule(reply, !only || (!request.empty() && request[0] == *only), number);
  }

  // The aimed fault's stray bytes, then `reply` with its last bytes held back.
  void schedule_stalled(const Bytes& reply) {
    const AimedFault& aimed = *options_.aimed;
    auto start = std::max(Clock::now() + options_.latency, line_free_);
    start = queue(Bytes(aimed.stray, 0xEE), start);
    const std::size_t held = std::min(aimed.held_back, reply.size());
    line_free_ = queue(ByteView(reply).first(reply.size() - held), start);
    if (held > 0) {
      line_free_ = queue(ByteView(reply).last(held), line_free_ + aimed.held_back_by);
    }
  }

  bool streaming() const { return streaming_; }

  // Puts `slice` on the line in the order of the times its bytes are due (a reply sent out of
  // turn does not hold back the ones after it).
  void enqueue(Slice slice) {
    const auto later =
        std::upper_bound(out_.begin(), out_.end(), slice.due,
                         [](Clock::time_point due, const Slice& s) { return due < s.due; });
    out_.insert(later, std::move(slice));
  }

  // Whether `request` is the one the aimed fault picks; counts the requests it could pick.
  bool aimed_at(const Bytes& request) {
    const auto& aimed = options_.aimed;
    if (!aimed || request.size() < aimed->prefix.size() ||
        !std::equal(aimed->prefix.begin(), aimed->prefix.end(), request.begin())) {
      return false;
    }
    return ++aimed_seen_ == aimed->nth;
  }

  // Queues a reply behind whatever is still on its way, paced at the line rate if asked.
  // `faulty`: the late bytes and the extra latency apply to this reply.
  // `number`: the request's number, counted from 1.
  void schedule(const Bytes& reply, bool faulty, std::size_t number) {
    const Faults& f = options_.faults;
    const auto now = Clock::now();
    auto latency = options_.latency + (faulty ? f.slow_by : Clock::duration{});
    if (f.late_reply && *f.late_reply == number) latency += f.late_reply_by;
    auto start = std::max(now + latency, line_free_);
    if (f.stray_bytes > 0 && number % std::max<std::size_t>(1, f.stray_every) == 0) {
      // Stray bytes, then the reply behind them.
      const Bytes stray(f.stray_bytes, 0xEE);
      start = std::max(start, queue(stray, std::max(now + f.stray_delay, line_free_)));
    }
    const std::size_t late = faulty ? std::min(options_.faults.late_bytes, reply.size()) : 0;
    const std::size_t on_time = reply.size() - late;
    line_free_ = queue(ByteView(reply).first(on_time), start);
    if (late > 0) {
      line_free_ = queue(ByteView(reply).subspan(on_time), line_free_ + options_.faults.late_pause);
    }
  }

  // Returns the time the last byte is on the line.
  Clock::time_point queue(ByteView bytes, Clock::time_point start) {
    if (bytes.empty()) return start;
    const std::size_t rate = options_.bytes_per_second;
    if (rate == 0) {
      enqueue({start, Bytes(bytes.begin(), bytes.end())});
      return start;
    }
    // Slices of about a millisecond each, released when their last byte would have arrived.
    const std::size_t slice = std::max<std::size_t>(1, rate / 1000);
    auto at = [&](std::size_t sent) {
      return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(sent) / static_cast<double>(rate)));
    };
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const std::size_t n = std::min(slice, bytes.size() - sent);
      enqueue({at(sent + n), Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(sent),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(sent + n))});
      sent += n;
    }
    return at(sent);
  }

  void write_due() {
    if (dripping_ && master_ >= 0 && Clock::now() >= next_drip_) {
      const Byte drop = 0x5A;
      [[maybe_unused]] const ssize_t n = ::write(master_, &drop, 1);
      next_drip_ = Clock::now() + options_.faults.drip_every;
    }
    if (streaming() && master_ >= 0) {
      // A stream without pause: as much as the line takes, whatever was asked.
      static const Bytes filler(4096, 0x5A);
      out_.clear();
      [[maybe_unused]] const ssize_t n = ::write(master_, filler.data(), filler.size());
      return;
    }
    const auto now = Clock::now();
    while (master_ >= 0 && !out_.empty() && out_.front().due <= now) {
      Bytes& bytes = out_.front().bytes;
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        out_.clear();  // nobody can receive them any more
        return;
      }
      bytes.erase(bytes.begin(), bytes.begin() + n);
      if (!bytes.empty()) return;
      out_.pop_front();
    }
  }

  std::shared_ptr<Device> device_;
  HostOptions options_;
  std::string path_;
  int master_ = -1;
  int held_slave_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex device_mutex_;
  bool swapped_ = false;  // under device_mutex_
  std::mutex stop_mutex_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex sent_mutex_;
  std::condition_variable sent_;
  std::size_t unsent_ = 0;  // slices of replies not yet on the line (sent mutex)

  // Serving thread only.
  std::deque<Slice> out_;
  Clock::time_point line_free_{};
  Clock::time_point last_input_{};
  Bytes partial_;  // bytes of the request being received
  std::size_t answered_ = 0;
  std::size_t baseline_ = 0;  // requests the device had answered before this host
  bool streaming_ = false;
  std::size_t aimed_seen_ = 0;  // requests that began with the aimed fault's prefix
  bool dripping_ = false;
  Clock::time_point next_drip_{};
};

}  // namespace

Result<std::unique_ptr<PtyHost>, std::string> PtyHost::start(std::shared_ptr<Device> device,
                                                             HostOptions options) {
  if (!device) return fail(std::string("no device to serve"));
  auto host = std::make_unique<PosixPtyHost>(std::move(device), std::move(options));
  if (auto opened = host->open_line(); !opened) return fail(opened.error());
  return std::unique_ptr<PtyHost>(std::move(host));
}

}  // namespace velt::sim

#endif  // _WIN32

// Serves a simulated device on a pseudo-terminal, so the program reaches it through its real
// serial backend. POSIX only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/device.hpp"
#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace velt::sim {

struct Faults {
  bool silent = false;                            // never answer
  std::optional<std::uint16_t> short_at_address;  // KV-L memory reads at this address answer short
  std::size_t short_length = 10;
  std::size_t late_bytes = 0;  // this many reply bytes arrive after a pause
  std::chrono::milliseconds late_pause{300};
  std::optional<std::size_t> hang_up_after;  // close the line after N requests
  // When set, the late bytes and `slow_by` hit only replies to requests starting with this byte.
  std::optional<Byte> only_request;
  std::chrono::milliseconds slow_by{0};  // added to the latency of a reply
  // The request after this many answered ones is not answered: from then on the device sends
  // bytes without pause, as fast as the line takes them, for as long as it is served.
  std::optional<std::size_t> stream_after;
  // `stray_bytes` bytes (0xEE) go on the line `stray_delay` after a request, before its
  // reply, which follows them; on every `stray_every`-th answered request (1: every one).
  std::size_t stray_bytes = 0;
  std::chrono::milliseconds stray_delay{0};
  std::size_t stray_every = 1;
  // The request after this many answered ones is not answered: from then on the device sends
  // one byte (0x5A) every `drip_every`, for as long as it is served.
  std::optional<std::size_t> drip_after;
  std::chrono::milliseconds drip_every{30};
  // The reply to the `late_reply`-th request (counted from 1 among those this host answered)
  // is sent `late_reply_by` later than the others.
  std::optional<std::size_t> late_reply;
  std::chrono::milliseconds late_reply_by{0};
};

// One request picked by its first bytes (for a reader frame: FD, command, length, payload):
// the `nth` request (from 1) that begins with `prefix` hangs the line up unanswered, or has its
// reply sent `late_by` later than the others, or cut to its first `cut_to` bytes (the rest is
// never sent). Or, in turn: `stray` bytes (0xEE) go before its reply, and the reply's last
// `held_back` bytes are held back `held_back_by` (as a stalled adapter or a loaded system
// would), with the replies after them behind them. Requests before and after it are served as
// usual.
struct AimedFault {
  Bytes prefix;
  std::size_t nth = 1;
  bool hang_up = false;
  std::chrono::milliseconds late_by{0};
  std::optional<std::size_t> cut_to;
  std::size_t stray = 0;
  std::size_t held_back = 0;
  std::chrono::milliseconds held_back_by{0};
};

struct HostOptions {
  // Reply pacing in bytes per second (38400 baud = 3840); 0 sends at once.
  std::size_t bytes_per_second = 0;
  std::chrono::milliseconds latency{0};  // before the first reply byte
  Faults faults;
  std::optional<AimedFault> aimed;
};

class PtyHost {
 public:
  static Result<std::unique_ptr<PtyHost>, std::string> start(std::shared_ptr<Device> device,
                                                             HostOptions options = {});
  virtual ~PtyHost() = default;
  // The path a serial port is opened by, for example /dev/pts/5 (or a stable symlink to it).
  virtual std::string port_path() const = 0;
  // Runs `fn` with the device while the serving thread is held off.
  virtual void with_device(const std::function<void(Device&)>& fn) = 0;
  // Waits until every reply byte due for the requests received so far is on the line, those
  // of a reply sent late too (returns at once when the host has stopped).
  virtual void await_sent() = 0;
  // Serves `device` from now on behind the same path, as when one handle is unplugged from a
  // cable and another plugged in; faults go on counting requests from where they were.
  virtual void swap_device(std::shared_ptr<Device> device) = 0;
  // Stops serving and closes the line; prompt, idempotent. The destructor stops too.
  virtual void stop() = 0;
};

// A device served on a pseudo-terminal. Read or change the device's state only through
// `inspect` (or after `host->stop()`): the serving thread feeds it meanwhile.
template <class D>
struct Served {
  std::shared_ptr<D> device;
  std::unique_ptr<PtyHost> host;

  std::string port() const { return host->port_path(); }
  // Serves `other` behind the same path from now on.
  void swap(std::shared_ptr<D> other) {
    host->swap_device(other);
    device = std::move(other);
  }
  template <class F>
  void inspect(F&& fn) {
    host->with_device([&](Device&) { fn(*device); });
  }
};

template <class D>
Result<Served<D>, std::string> serve(std::shared_ptr<D> device, HostOptions options = {}) {
  auto host = PtyHost::start(device, std::move(options));
  if (!host) return fail(host.error());
  return Served<D>{std::move(device), std::move(host.value())};
}

}  // namespace velt::sim

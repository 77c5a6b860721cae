// velt-sim: serves a simulated KV-L or KV-R on a pseudo-terminal until interrupted.
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/demo.hpp"
#include "sim/kvl_device.hpp"
#include "sim/kvr_device.hpp"
#include "sim/pty_host.hpp"
#include "utils/files.hpp"

namespace {

using namespace velt;

// Printed to standard output on --help, and to standard error behind the message of a usage error.
constexpr const char* kUsage =
    "usage: velt-sim --kind kv-l|kv-r [options]\n"
    "\n"
    "Serves a simulated device on a pseudo-terminal, prints the port path on standard output\n"
    "and serves until interrupted (SIGINT or SIGTERM).\n"
    "\n"
    "device:\n"
    "  --kind kv-l|kv-r         the device family (required)\n"
    "  --memory FILE            KV-L memory image, at most 32768 bytes (the rest reads 0xFF)\n"
    "  --demo                   KV-L with sample settings, users and journal\n"
    "  --text TEXT              the 64-byte text record\n"
    "  --baud-index N           KV-R baud-rate index (0-4)\n"
    "  --address N              KV-R OSDP address (0-255)\n"
    "line:\n"
    "  --pace                   pace replies at 38400 baud (3840 bytes/s)\n"
    "  --bytes-per-second N     pace replies at N bytes/s\n"
    "  --latency MS             pause before the first byte of every reply\n"
    "faults:\n"
    "  --silent                 never answer\n"
    "  --short-at ADDR[:LEN]    KV-L memory reads at ADDR answer LEN bytes (default 10)\n"
    "  --late-bytes N           the last N bytes of every reply arrive 300 ms late\n"
    "  --hang-up-after N        vanish when the request after the N-th arrives\n"
    "  --slow-by MS             add MS to the latency of every reply\n"
    "  --only-request BYTE      late bytes and --slow-by hit only requests starting with BYTE\n"
    "  --stream-after N         after answering N requests, send bytes without pause\n"
    "  --stray N[:MS[:EVERY]]   N stray bytes go on the line MS after a request, before its\n"
    "                           reply; on every EVERY-th request (default 0 ms, every one)\n"
    "  --drip-after N[:MS]      after answering N requests, send one byte every MS (30)\n"
    "  --late-reply N:MS        the reply to the N-th request comes MS later\n"
    "  --ignore-writes          KV-L: acknowledge memory writes without storing them\n"
    "  --store-first N          KV-L: store only the first N data bytes of each memory write\n"
    "  --help                   this text\n";

// The device settings are applied in `main`, while `host` goes unchanged to `PtyHost::start`.
struct Options {
  std::string kind;
  std::optional<std::string> memory_file;
  bool demo = false;
  std::optional<std::string> text;
  std::optional<Byte> baud_index;
  std::optional<Byte> address;
  bool ignore_writes = false;
  std::optional<std::size_t> store_first;
  sim::HostOptions host;
};

// A whole number in decimal or, with 0x, hexadecimal, not above `max`.
std::optional<std::size_t> number(std::string_view text, std::size_t max) {
  if (text.empty()) return std::nullopt;
  // `strtoull` needs a terminated string, which a string_view does not guarantee.
  const std::string owned(text);
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts decimal, "0x" hexadecimal and also leading-zero octal, so "010" reads as 8.
  const unsigned long long value = std::strtoull(owned.c_str(), &end, 0);
  // `strtoull` turns "-1" into a huge value instead of failing, hence the check for '-'. The end
  // check rejects trailing text such as "12ms", and errno catches values out of range.
  if (errno != 0 || end != owned.c_str() + owned.size() || owned.front() == '-' || value > max) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(value);
}

// "a:b:c" as its parts.
std::vector<std::string_view> split(std::string_view text) {
  // "8:50" gives {"8", "50"}, "8:" gives {"8", ""}, and text without a colon gives itself. An
  // empty part then fails in `number`.
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

int usage_error(const std::string& message) {
  std::cerr << "velt-sim: " << message << "\n\n" << kUsage;
  // Usage errors exit with 2; failures while starting the device exit with 1 in `main`.
  return 2;
}

// Returns the exit status when the program should end instead of serving.
std::optional<int> parse(int argc, char** argv, Options& options) {
  constexpr std::size_t kMaxCount = 1'000'000'000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument by advancing `i`, so the loop does not read it again as an option,
    // and gives nullopt when none is left.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    auto numeric = [&](std::size_t max) -> std::optional<std::size_t> {
      const auto text = value();
      return text ? number(*text, max) : std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      // --help ends the run at once, before the checks for --kind.
      return 0;
    } else if (arg == "--kind") {
      const auto kind = value();
      if (!kind || (*kind != "kv-l" && *kind != "kv-r"))
        return usage_error("--kind needs kv-l or kv-r");
      options.kind = *kind;
    } else if (arg == "--memory") {
      const auto file = value();
      if (!file) return usage_error("--memory needs a file");
      options.memory_file = std::string(*file);
    } else if (arg == "--demo") {
      options.demo = true;
    } else if (arg == "--text") {
      const auto text = value();
      if (!text) return usage_error("--text needs a text");
      options.text = std::string(*text);
    } else if (arg == "--baud-index") {
      const auto n = numeric(4);
      if (!n) return usage_error("--baud-index needs a number from 0 to 4");
      options.baud_index = static_cast<Byte>(*n);
    } else if (arg == "--address") {
      const auto n = numeric(255);
      if (!n) return usage_error("--address needs a number from 0 to 255");
      options.address = static_cast<Byte>(*n);
    } else if (arg == "--pace") {
      // 38400 baud at ten bits per character gives 3840 bytes/s. A later --bytes-per-second
      // overrides this, since the last option given wins.
      options.host.bytes_per_second = 3840;
    } else if (arg == "--bytes-per-second") {
      const auto n = numeric(kMaxCount);
      if (!n) return usage_error("--bytes-per-second needs a number");
      options.host.bytes_per_second = *n;
    } else if (arg == "--latency") {
      const auto n = numeric(60'000);
      if (!n) return usage_error("--latency needs milliseconds (at most 60000)");
      options.host.latency = std::chrono::milliseconds(*n);
    } else if (arg == "--silent") {
      options.host.faults.silent = true;
    } else if (arg == "--short-at") {
      const auto text = value();
      if (!text) return usage_error("--short-at needs ADDR[:LEN]");
      const std::size_t colon = text->find(':');
      const auto address = number(text->substr(0, colon), 0xFFFF);
      // Without ":LEN" the length is 10. "0x100:4" gives address 256 and length 4, while "1:2:3"
      // fails because "2:3" is not a number.
      const auto length = colon == std::string_view::npos ? std::optional<std::size_t>(10)
                                                          : number(text->substr(colon + 1), 255);
      if (!address || !length) return usage_error("--short-at needs ADDR[:LEN]");
      options.host.faults.short_at_address = static_cast<std::uint16_t>(*address);
      options.host.faults.short_length = *length;
    } else if (arg == "--late-bytes") {
      const auto n = numeric(kMaxCount);
      if (!n) return usage_error("--late-bytes needs a number");
      options.host.faults.late_bytes = *n;
    } else if (arg == "--hang-up-after") {
      const auto n = numeric(kMaxCount);
      if (!n) return usage_error("--hang-up-after needs a number");
      options.host.faults.hang_up_after = *n;
    } else if (arg == "--slow-by") {
      const auto n = numeric(60'000);
      if (!n) return usage_error("--slow-by needs milliseconds (at most 60000)");
      options.host.faults.slow_by = std::chrono::milliseconds(*n);
    } else if (arg == "--only-request") {
      const auto n = numeric(255);
      if (!n) return usage_error("--only-request needs a byte value");
      options.host.faults.only_request = static_cast<Byte>(*n);
    } else if (arg == "--stream-after") {
      const auto n = numeric(kMaxCount);
      if (!n) return usage_error("--stream-after needs a number");
      options.host.faults.stream_after = *n;
    } else if (arg == "--stray") {
      const auto text = value();
      const auto parts = text ? split(*text) : std::vector<std::string_view>{};
      const auto n = parts.empty() ? std::nullopt : number(parts[0], 4096);
      // "8" gives 8 bytes after 0 ms on every request; "8:50:3" waits 50 ms and hits every third
      // request.
      const auto ms = parts.size() > 1 ? number(parts[1], 60'000) : std::optional<std::size_t>(0);
      const auto every =
          parts.size() > 2 ? number(parts[2], kMaxCount) : std::optional<std::size_t>(1);
      // EVERY = 0 and more than three parts are rejected.
      if (!n || !ms || !every || *every == 0 || parts.size() > 3) {
        return usage_error("--stray needs N[:MS[:EVERY]]");
      }
      options.host.faults.stray_bytes = *n;
      options.host.faults.stray_delay = std::chrono::milliseconds(*ms);
      options.host.faults.stray_every = *every;
    } else if (arg == "--drip-after") {
      const auto text = value();
      const auto parts = text ? split(*text) : std::vector<std::string_view>{};
      const auto n = parts.empty() ? std::nullopt : number(parts[0], kMaxCount);
      // MS defaults to 30 and 0 is rejected.
      const auto ms = parts.size() > 1 ? number(parts[1], 60'000) : std::optional<std::size_t>(30);
      if (!n || !ms || *ms == 0 || parts.size() > 2) {
        return usage_error("--drip-after needs N[:MS]");
      }
      options.host.faults.drip_after = *n;
      options.host.faults.drip_every = std::chrono::milliseconds(*ms);
    } else if (arg == "--late-reply") {
      const auto text = value();
      const auto parts = text ? split(*text) : std::vector<std::string_view>{};
      // Exactly two parts are required, and N = 0 is rejected because requests are counted from 1.
      const auto n = parts.size() == 2 ? number(parts[0], kMaxCount) : std::nullopt;
      const auto ms = parts.size() == 2 ? number(parts[1], 60'000) : std::nullopt;
      if (!n || !ms || *n == 0) return usage_error("--late-reply needs N:MS");
      options.host.faults.late_reply = *n;
      options.host.faults.late_reply_by = std::chrono::milliseconds(*ms);
    } else if (arg == "--ignore-writes") {
      options.ignore_writes = true;
    } else if (arg == "--store-first") {
      const auto n = numeric(255);
      if (!n) return usage_error("--store-first needs a number from 0 to 255");
      options.store_first = *n;
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  // The checks between options run after the loop, so the order of options on the command line
  // does not matter.
  if (options.kind.empty()) return usage_error("--kind is required");
  const bool kvl = options.kind == "kv-l";
  if (kvl && (options.baud_index || options.address)) {
    return usage_error("--baud-index and --address are for kv-r");
  }
  if (!kvl && options.memory_file) return usage_error("--memory is for kv-l");
  if (!kvl && options.demo) return usage_error("--demo is for kv-l");
  if (!kvl && (options.ignore_writes || options.store_first)) {
    return usage_error("--ignore-writes and --store-first are for kv-l");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto status = parse(argc, argv, options)) return *status;

  std::shared_ptr<sim::Device> device;
  if (options.kind == "kv-l") {
    auto kvl = std::make_shared<sim::KvLDevice>();
    if (options.demo) {
      // The demo is loaded first, so --memory overwrites the start of the demo image and --text
      // replaces the demo text.
      kvl->load_memory(sim::demo_kvl_memory());
      kvl->set_text(sim::kDemoKvLText);
    }
    if (options.memory_file) {
      // The memory size is passed as the limit of the file read.
      auto image = read_file(*options.memory_file, sim::KvLDevice::kMemorySize);
      if (!image) {
        std::cerr << "velt-sim: " << *options.memory_file << ": " << image.error() << "\n";
        return 1;
      }
      kvl->load_memory(image.value());
    }
    if (options.text) kvl->set_text(*options.text);
    // Both fields are always assigned, so without their options the defaults (false, none) are
    // set.
    kvl->ignores_writes = options.ignore_writes;
    kvl->stores_first = options.store_first;
    device = kvl;
  } else {
    auto kvr = std::make_shared<sim::KvRDevice>();
    if (options.baud_index) kvr->baud_index = *options.baud_index;
    if (options.address) kvr->address = *options.address;
    if (options.text) kvr->set_text(*options.text);
    device = kvr;
  }

  // The serving thread inherits the blocked signals; this thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The mask is set before `start` creates the serving thread. That way SIGINT and SIGTERM reach
  // `sigwait` below and `stop` runs, instead of the default action ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto host = sim::PtyHost::start(device, options.host);
  if (!host) {
    std::cerr << "velt-sim: " << host.error() << "\n";
    return 1;
  }
  // std::endl flushes the path at once, so a parent reading the pipe can open the port before the
  // program exits.
  std::cout << host.value()->port_path() << std::endl;

  int signal = 0;
  // This blocks until SIGINT or SIGTERM arrives; which one it was is not used.
  sigwait(&stop_signals, &signal);
  // `stop` wakes and joins the serving thread, then closes both sides of the pseudo-terminal.
  host.value()->stop();
  return 0;
}

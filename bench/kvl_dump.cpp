// The KV-L memory transfers through the Qt serial backend against the simulated handle on a
// pseudo-terminal, replies paced at 38400 baud (3840 bytes/s), the handle's real 45 ms reply
// delay.
//
//   BM_KvLDump/latency_ms: the full dump, 512 blocks of 64 bytes, the handle answering each
//       request after `latency_ms`. Line floor: 512 x (4 + 64) bytes x 10 bits / 38400 baud
//       = 9.07 s, plus 512 x the latency. A reply ends with its 64th byte, so the dump is bound
//       by the line, not by the reply delay (which alone would make it 512 x 45 ms = 23.04 s).
//   BM_KvLUpload: the upload of 0x0000-0x0FFF with its read-back. Floor: the probe (4 + 16
//       bytes on the line), 87 writes of 12, 10 and 85 x 52 bytes that each wait the fixed
//       45 ms for the device to store them, one reply delay of quiet line before the
//       read-back, and 64 reads of 4 + 64 bytes: 6.26 s.
//   BM_KvLWindowUpload_OneUser: the window's upload (the update step, with scripted dialogs)
//       of an image with one user changed since the handle was read: the text record read
//       (4 + 64 bytes), 0x0000-0x0FFF read as the dump reads it (64 blocks of 4 + 64 bytes,
//       one reply delay of quiet line, one block once more), the one 48-byte write (52 bytes,
//       the fixed 45 ms for the device to store it), one reply delay before the read-back, and
//       the read-back as the region read. Floor: 2 x 65 x 68 + 68 + 52 bytes on the line and
//       4 reply delays (the write's wait among them): 2.51 s. Goal: of_floor 1.20 at most.
//   BM_KvLDump_Unpaced: the full dump with replies sent at once, so what it takes is the
//       program's own cost per dump (and the pseudo-terminal's).
//   BM_KvLDump_Guard: what guards a dump against stray bytes: the dump keeps its blocks in
//       runs of up to 64, each checked by letting the line fall quiet (one reply delay)
//       after its last reply, counting the bytes the link dropped, and reading one block of
//       the run once more. `check_ms` is one such check on the paced line; `per_block_ms` is
//       its share of each of the 64 blocks of a run.
//
// Counters: floor_ms, of_floor (time / floor; the goal for the dump at once is 1.10 at most),
// requests (what the handle received per run; a dump on a clean line takes 520: its 512
// blocks, and one block of each run of 64 read once more), retries (blocks asked again),
// reread_runs (runs read again because bytes came that may have shifted them) and stale_drops
// (requests that found bytes to discard). The tests check what a dump reads and that every
// request beyond the clean line's is traced; how many a line takes is measured here.
// The pseudo-terminal carries the program's requests at once, so a run may beat a floor that
// counts their line time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "qt_core_main.hpp"
#include "sim/kvl_device.hpp"
#include "sim/pty_host.hpp"
#include "support/fake_dialogs.hpp"
#include "update/update.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/qt/qt_serial.hpp"

namespace {

using namespace std::chrono_literals;
using velt::Byte;
using velt::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLineRate = 3840;  // bytes per second at 38400 baud

double line_ms(std::size_t bytes) {
  return 1000.0 * static_cast<double>(bytes) / static_cast<double>(kLineRate);
}

Bytes full_memory() {
  Bytes m(velt::kvl::kMemorySize);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<Byte>(i % 251);
  return m;
}

std::size_t count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

struct Rig {
  std::shared_ptr<velt::sim::KvLDevice> device = std::make_shared<velt::sim::KvLDevice>();
  std::optional<velt::sim::Served<velt::sim::KvLDevice>> served;
  velt::QtSerialBackend backend;
  std::optional<velt::Link> link;
  std::ostringstream trace;

  // Empty on success, else what went wrong.
  std::string start(velt::sim::HostOptions options,
                    std::optional<std::chrono::milliseconds> wait_cap = std::nullopt) {
    device->load_memory(full_memory());
    auto s = velt::sim::serve(device, std::move(options));
    if (!s) return s.error();
    served.emplace(std::move(s.value()));
    link.emplace(backend, velt::real_sleep, wait_cap);
    link->set_reply_delay("KV-L");
    link->set_trace(trace);
    if (!link->open_port(served->port())) return "cannot open the pseudo-terminal";
    return {};
  }
};

void report(benchmark::State& state, Clock::duration total, double floor_ms, Rig& rig) {
  const double n = static_cast<double>(state.iterations());
  const double per_run_ms = std::chrono::duration<double, std::milli>(total).count() / n;
  const std::string lines = rig.trace.str();
  std::size_t requests = 0;
  rig.served->inspect([&](velt::sim::KvLDevice& d) { requests = d.requests.size(); });
  state.counters["floor_ms"] = floor_ms;
  state.counters["of_floor"] = per_run_ms / floor_ms;
  state.counters["requests"] = static_cast<double>(requests) / n;
  state.counters["retries"] = static_cast<double>(count(lines, "Retrying")) / n;
  state.counters["reread_runs"] = static_cast<double>(count(lines, " again: bytes came")) / n;
  state.counters["stale_drops"] = static_cast<double>(count(lines, "Discarded")) / n;
}

void run_dump(benchmark::State& state, velt::sim::HostOptions options, double floor_ms,
              std::optional<std::chrono::milliseconds> wait_cap = std::nullopt) {
  Rig rig;
  if (auto error = rig.start(std::move(options), wait_cap); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Bytes memory = full_memory();
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto dump = velt::kvl::dump_memory(*rig.link, rig.trace);
    total += Clock::now() - start;
    if (!dump || dump.value() != memory) {
      state.SkipWithError("the dump failed or differs from the device memory");
      return;
    }
  }
  report(state, total, floor_ms, rig);
}

void BM_KvLDump(benchmark::State& state) {
  const std::chrono::milliseconds latency{state.range(0)};
  const double floor_ms = 512 * (line_ms(4 + 64) + static_cast<double>(latency.count()));
  run_dump(state, {.bytes_per_second = kLineRate, .latency = latency}, floor_ms);
}

void BM_KvLDump_Unpaced(benchmark::State& state) {
  // Replies at once: nothing to wait for but the program itself.
  run_dump(state, {}, 512 * line_ms(4 + 64), 5ms);
}

void BM_KvLUpload(benchmark::State& state) {
  Rig rig;
  if (auto error = rig.start({.bytes_per_second = kLineRate}); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Bytes memory = full_memory();
  const double delay_ms = static_cast<double>(velt::kKvLReplyDelay.count());
  const double floor_ms = line_ms(4 + 16) + line_ms(12 + 10 + 85 * 52) + 87 * delay_ms + delay_ms +
                          64 * line_ms(4 + 64);
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto upload = velt::kvl::upload_memory(*rig.link, rig.trace, memory);
    total += Clock::now() - start;
    if (!upload) {
      state.SkipWithError("the upload failed");
      return;
    }
  }
  report(state, total, floor_ms, rig);
}

void BM_KvLDump_Guard(benchmark::State& state) {
  Rig rig;
  if (auto error = rig.start({.bytes_per_second = kLineRate}); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Bytes read_first_block{0x03, 0x00, 0x00, 0x40};
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto quiet = rig.link->await_quiet();
    if (!quiet) {
      state.SkipWithError(quiet.error().message.c_str());
      return;
    }
    auto again = rig.link->transact(read_first_block, 64);
    total += Clock::now() - start;
    if (!again || again->size() != 64) {
      state.SkipWithError("the block read once more did not come whole");
      return;
    }
  }
  const double check_ms = std::chrono::duration<double, std::milli>(total).count() /
                          static_cast<double>(state.iterations());
  state.counters["check_ms"] = check_ms;
  state.counters["per_block_ms"] = check_ms / 64.0;
}

void BM_KvLWindowUpload_OneUser(benchmark::State& state) {
  Rig rig;
  if (auto error = rig.start({.bytes_per_second = kLineRate}); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  velt::testing::FakeDialogs dialogs;
  const velt::LocalClock clock = [] {
    const std::time_t now = std::time(nullptr);
    return *std::localtime(&now);
  };
  velt::Effects fx{*rig.link, dialogs, clock, rig.trace};
  velt::App app;
  app.memory_image = velt::initial_memory_image();
  app.option_lists = velt::initial_option_lists();
  app.device_kind = velt::DeviceKind::KvL;
  app.connected = true;
  velt::update(app, velt::msg::KvL{velt::kvl::MemDump{}}, fx);
  if (!dialogs.warnings.empty()) {
    state.SkipWithError("the dump failed");
    return;
  }
  const double delay_ms = static_cast<double>(velt::kKvLReplyDelay.count());
  const double floor_ms = line_ms(2 * 65 * (4 + 64) + (4 + 64) + 52) + 4 * delay_ms;
  Clock::duration total{};
  std::size_t round = 0;
  for (auto _ : state) {
    // One user's UID changed: one write.
    state.PauseTiming();
    const std::string uid = (++round % 2 == 0) ? "0A0B0C" : "0D0E0F";
    velt::update(app, velt::msg::KvL{velt::kvl::CardEdited{3, true, uid}}, fx);
    const std::size_t before = rig.device->requests_handled();
    state.ResumeTiming();
    const auto start = Clock::now();
    velt::update(app, velt::msg::KvL{velt::kvl::MemUpload{}}, fx);
    total += Clock::now() - start;
    if (!dialogs.warnings.empty() || !dialogs.questions.empty()) {
      state.SkipWithError("the upload asked or failed");
      return;
    }
    std::size_t writes = 0;
    rig.served->inspect([&](velt::sim::KvLDevice& d) {
      for (std::size_t i = before; i < d.requests.size(); ++i) writes += d.requests[i][0] == 0x02;
    });
    state.counters["writes"] = static_cast<double>(writes);
  }
  report(state, total, floor_ms, rig);
}

BENCHMARK(BM_KvLDump)
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->ArgName("latency_ms")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_KvLUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_KvLWindowUpload_OneUser)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_KvLDump_Unpaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_KvLDump_Guard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  return velt::bench::run_benchmarks(argc, argv);
}

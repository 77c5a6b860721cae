// The KV-L full memory dump (512 blocks of 64 bytes) through the Qt serial backend against the
// simulated handle on a pseudo-terminal.
//
//   paced_45ms: replies paced at 38400 baud, the handle's 45 ms reply delay. Every exchange
//               waits its delay, so 512 x 45 ms = 23.04 s is the floor.
//   unpaced_5ms: replies sent at once, a 5 ms reply delay; what lies beyond 512 x 5 ms is the
//               program's own cost per dump (and the pseudo-terminal's).
//
// Counters per dump: beyond_floor_ms, beyond_floor_pct, and retries (short replies asked
// again because they were not complete within the delay).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "sim/kvl_device.hpp"
#include "sim/pty_host.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/qt/qt_serial.hpp"

namespace {

using namespace std::chrono_literals;
using velt::Byte;
using velt::Bytes;

Bytes full_memory() {
  Bytes m(velt::kvl::kMemorySize);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<Byte>(i % 251);
  return m;
}

void run_dump(benchmark::State& state, std::size_t bytes_per_second, velt::Sleeper sleeper,
              std::chrono::milliseconds delay) {
  auto device = std::make_shared<velt::sim::KvLDevice>();
  const Bytes memory = full_memory();
  device->load_memory(memory);
  auto served = velt::sim::serve(device, {.bytes_per_second = bytes_per_second});
  if (!served) {
    state.SkipWithError(served.error().c_str());
    return;
  }
  velt::QtSerialBackend backend;
  velt::Link link(backend, std::move(sleeper));
  link.set_reply_delay("KV-L");
  if (!link.open_port(served->port())) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  std::ostringstream trace;
  std::size_t retries = 0;

  using Clock = std::chrono::steady_clock;
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto dump = velt::kvl::dump_memory(link, trace);
    total += Clock::now() - start;
    // Short replies retried: a reply that was not complete within the delay.
    const std::string lines = trace.str();
    for (auto at = lines.find("Retrying"); at != std::string::npos;
         at = lines.find("Retrying", at + 1)) {
      ++retries;
    }
    trace.str({});
    if (!dump || dump.value() != memory) {
      state.SkipWithError("the dump failed or differs from the device memory");
      return;
    }
  }
  const double floor_ms = 512.0 * static_cast<double>(delay.count());
  const double per_dump_ms = std::chrono::duration<double, std::milli>(total).count() /
                             static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_ms;
  state.counters["retries"] =
      static_cast<double>(retries) / static_cast<double>(state.iterations());
  state.counters["beyond_floor_ms"] = per_dump_ms - floor_ms;
  state.counters["beyond_floor_pct"] = 100.0 * (per_dump_ms - floor_ms) / floor_ms;
}

void BM_KvLDump_paced_45ms(benchmark::State& state) {
  run_dump(state, 3840, velt::real_sleep, velt::kKvLReplyDelay);
}

void BM_KvLDump_unpaced_5ms(benchmark::State& state) {
  run_dump(
      state, 0, [](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); }, 5ms);
}

BENCHMARK(BM_KvLDump_paced_45ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_KvLDump_unpaced_5ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

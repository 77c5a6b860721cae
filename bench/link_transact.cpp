// Time per 64-byte KV-L memory read through Link::transact and the Qt serial backend, against
// the simulated KV-L on a pseudo-terminal.
//
//   BM_Read64_Delay5ms_Unpaced  the Link is built with a sleeper that waits 5 ms in place of
//                               the configured reply delay, and the device answers at once:
//                               `beyond_delay_us` is the link's own overhead per exchange
//                               (the sleep's own overshoot is shown apart as `sleep_over_us`,
//                               and `beyond_sleep_us` is the time outside the sleep).
//   BM_Read64_Delay45ms_Paced   the real 45 ms KV-L reply delay and replies paced at 38400 baud
//                               (3840 bytes/s, 17 ms for 64 bytes, inside the delay):
//                               `over_floor_pct` is the time above the 45 ms floor in percent.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <optional>
#include <thread>

#include "sim/kvl_device.hpp"
#include "sim/pty_host.hpp"
#include "utils/qt/qt_serial.hpp"

namespace {

using namespace velt;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr std::chrono::milliseconds kShortDelay{5};

// `sleep` waits `actual` in place of the configured delay; the time it really slept is kept
// apart so the link's own overhead shows without the system's sleep overshoot.
void run_reads(benchmark::State& state, sim::HostOptions options, std::chrono::milliseconds nominal,
               std::optional<std::chrono::milliseconds> actual) {
  Micros slept{0};
  Sleeper sleep = [&slept, actual](std::chrono::milliseconds configured) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(actual.value_or(configured));
    slept += Clock::now() - start;
  };
  auto served = sim::serve(std::make_shared<sim::KvLDevice>(), options);
  if (!served) {
    state.SkipWithError(served.error().c_str());
    return;
  }
  QtSerialBackend backend;
  Link link(backend, sleep);
  link.set_reply_delay("KV-L");
  if (!link.open_port(served->port())) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }

  Micros total{0};
  std::size_t address = 0;
  std::size_t incomplete = 0;
  for (auto _ : state) {
    const Byte request[] = {0x03, static_cast<Byte>(address >> 8), static_cast<Byte>(address),
                            0x40};
    const auto start = Clock::now();
    auto reply = link.transact(request);
    const Micros took = Clock::now() - start;
    state.SetIterationTime(took.count() / 1e6);
    total += took;
    if (!reply) {
      state.SkipWithError(reply.error().message.c_str());
      return;
    }
    if (reply->size() != 64) {
      // The simulator was not scheduled in time (a loaded machine): count it, and collect
      // the stragglers outside the timed part so the next reply starts clean.
      ++incomplete;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)link.transact({});
    }
    address = (address + 64) % sim::KvLDevice::kMemorySize;
  }
  const double n = static_cast<double>(state.iterations());
  const double mean_us = total.count() / n;
  const double nominal_us = Micros(nominal).count();
  state.counters["mean_us"] = mean_us;
  state.counters["incomplete"] = static_cast<double>(incomplete);
  state.counters["beyond_delay_us"] = mean_us - nominal_us;
  state.counters["over_floor_pct"] = 100.0 * (mean_us - nominal_us) / nominal_us;
  const double sleep_us = slept.count() / n;
  state.counters["sleep_over_us"] = sleep_us - nominal_us;
  state.counters["beyond_sleep_us"] = mean_us - sleep_us;
}

void BM_Read64_Delay5ms_Unpaced(benchmark::State& state) {
  // 5 ms stands in for the configured reply delay, which can only be 45 or 150 ms.
  run_reads(state, {}, kShortDelay, kShortDelay);
}
BENCHMARK(BM_Read64_Delay5ms_Unpaced)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(400);

void BM_Read64_Delay45ms_Paced(benchmark::State& state) {
  run_reads(state, {.bytes_per_second = 3840}, kKvLReplyDelay, std::nullopt);
}
BENCHMARK(BM_Read64_Delay45ms_Paced)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the serial port wants an application object
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

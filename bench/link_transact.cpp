// Time per KV-L exchange through Link::transact and the Qt serial backend, against the
// simulated KV-L on a pseudo-terminal.
//
//   BM_Read64_Unpaced  a 64-byte memory read (a reply of known length) answered at once:
//                      `mean_us` is the link's own cost per exchange (discarding what waits,
//                      writing, waiting for the bytes, looking for a byte too many).
//   BM_Read64_Paced    the same read with the reply paced at 38400 baud (3840 bytes/s): the
//                      exchange ends with the 64th byte, so the floor is the reply's line time
//                      of 16.7 ms (the request itself crosses the pseudo-terminal at once);
//                      `over_floor_pct` is the time above it.
//   BM_Fixed_Delay5ms  an exchange of unknown reply length (the keep-alive) with every reply
//                      wait cut to 5 ms, answered at once: `beyond_delay_us` is what the link
//                      adds to the fixed delay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "qt_core_main.hpp"
#include "sim/kvl_device.hpp"
#include "sim/pty_host.hpp"
#include "utils/qt/qt_serial.hpp"

namespace {

using namespace velt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// `reply_length` none: a fixed-delay exchange (the keep-alive); else a 64-byte memory read.
void run(benchmark::State& state, sim::HostOptions options, std::optional<std::size_t> reply_length,
         std::optional<std::chrono::milliseconds> wait_cap, double floor_us) {
  auto served = sim::serve(std::make_shared<sim::KvLDevice>(), options);
  if (!served) {
    state.SkipWithError(served.error().c_str());
    return;
  }
  QtSerialBackend backend;
  Link link(backend, real_sleep, wait_cap);
  link.set_reply_delay("KV-L");
  if (!link.open_port(served->port())) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }

  Micros total{0};
  std::size_t address = 0;
  std::size_t incomplete = 0;
  for (auto _ : state) {
    const Byte read[] = {0x03, static_cast<Byte>(address >> 8), static_cast<Byte>(address), 0x40};
    const Byte keep_alive[] = {0x01, 0x00, 0x00, 0x00};
    const auto start = Clock::now();
    auto reply = reply_length ? link.transact(read, *reply_length) : link.transact(keep_alive);
    const Micros took = Clock::now() - start;
    state.SetIterationTime(took.count() / 1e6);
    total += took;
    if (!reply) {
      state.SkipWithError(reply.error().message.c_str());
      return;
    }
    if (reply->size() != reply_length.value_or(4)) ++incomplete;
    address = (address + 64) % sim::KvLDevice::kMemorySize;
  }
  const double mean_us = total.count() / static_cast<double>(state.iterations());
  state.counters["mean_us"] = mean_us;
  state.counters["incomplete"] = static_cast<double>(incomplete);
  if (floor_us > 0) {
    state.counters["beyond_delay_us"] = mean_us - floor_us;
    state.counters["over_floor_pct"] = 100.0 * (mean_us - floor_us) / floor_us;
  }
}

void BM_Read64_Unpaced(benchmark::State& state) {
  run(state, {}, 64, std::nullopt, 0);
}
BENCHMARK(BM_Read64_Unpaced)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

void BM_Read64_Paced(benchmark::State& state) {
  run(state, {.bytes_per_second = 3840}, 64, std::nullopt, 1e6 * 64 / 3840.0);
}
BENCHMARK(BM_Read64_Paced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_Fixed_Delay5ms(benchmark::State& state) {
  run(state, {}, std::nullopt, 5ms, 5000);
}
BENCHMARK(BM_Fixed_Delay5ms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  return velt::bench::run_benchmarks(argc, argv);
}

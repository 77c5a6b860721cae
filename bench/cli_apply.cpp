// `velt-cli kvr apply` of an 8-cell profile to one simulated reader on a pseudo-terminal, the
// whole program run as a process, replies paced at 38400 baud.
//
// The floor is the run's exchanges at the reader's 150 ms reply delay each: the
// identification, the clear, a write and a status read per cell, and the eight slot reads at
// the end (26 exchanges, 3900 ms). Between a write and its status read the save also waits
// 50 ms, which is not an exchange and so lies beyond the floor.
//
// A reader's exchange ends as soon as its reply frame is complete, so a run can beat that
// floor: what is left of it is the identification (a reply of unknown length, which takes the
// whole delay), the frames' line time and the pauses.
//
// Counters per run: exchanges (counted at the simulated reader), floor_ms, run_ms,
// beyond_floor_ms (negative: under the floor), of_floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_process.hpp"
#include "qt_core_main.hpp"
#include "sim/kvr_device.hpp"
#include "sim/pty_host.hpp"
#include "utils/kv_r/cells/profile.hpp"

namespace {

using velt::kvr::WriteCellData;

std::vector<WriteCellData> eight_cells() {
  std::vector<WriteCellData> cells;
  for (std::size_t i = 0; i < 8; ++i) {
    WriteCellData c;
    c.identifier_type = {velt::kvr::IdentifierType::Kind::Khz125};
    c.specific = velt::kvr::Khz125Data{};
    c.output_length_bits = 26;
    c.end_valid_cells = i == 7;
    c.name = "cell " + std::to_string(i + 1);
    cells.push_back(c);
  }
  velt::kvr::number_cells(cells);
  return cells;
}

void BM_CliApply_8_cells(benchmark::State& state) {
  auto device = std::make_shared<velt::sim::KvRDevice>();
  auto served = velt::sim::serve(device, {.bytes_per_second = 3840});
  if (!served) {
    state.SkipWithError(served.error().c_str());
    return;
  }
  const auto profile = std::filesystem::temp_directory_path() / "velt-bench-profile.json";
  std::ofstream(profile, std::ios::binary) << velt::kvr::all_cells_document(eight_cells());

  std::chrono::steady_clock::duration total{};
  std::size_t exchanges = 0;
  for (auto _ : state) {
    served->inspect([](velt::sim::KvRDevice& d) { d.requests.clear(); });
    const auto took = velt::bench::run_cli(
        state, {"kvr", "apply", "--yes", "--port", served->port(), profile.string()});
    if (!took) break;
    total += *took;
    served->inspect([&](velt::sim::KvRDevice& d) { exchanges = d.requests.size(); });
  }
  std::filesystem::remove(profile);
  if (state.iterations() == 0) return;
  const double floor_ms = 150.0 * static_cast<double>(exchanges);
  velt::bench::report_against_floor(state, total, floor_ms, exchanges);
  state.counters["beyond_floor_ms"] = state.counters["run_ms"] - floor_ms;
}

BENCHMARK(BM_CliApply_8_cells)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return velt::bench::run_benchmarks(argc, argv);
}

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

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/kvr_device.hpp"
#include "sim/pty_host.hpp"
#include "utils/kv_r/cells/profile.hpp"

namespace {

using velt::kvr::WriteCellData;

std::filesystem::path g_cli;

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

  using Clock = std::chrono::steady_clock;
  Clock::duration total{};
  std::size_t exchanges = 0;
  for (auto _ : state) {
    served->inspect([](velt::sim::KvRDevice& d) { d.requests.clear(); });
    QProcess process;
    const auto start = Clock::now();
    process.start(
        QString::fromStdString(g_cli.string()),
        QStringList{"kvr", "apply", "--yes", "--port", QString::fromStdString(served->port()),
                    QString::fromStdString(profile.string())});
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
      state.SkipWithError(("velt-cli failed: " + process.readAllStandardError().toStdString() +
                           process.readAllStandardOutput().toStdString())
                              .c_str());
      break;
    }
    total += Clock::now() - start;
    served->inspect([&](velt::sim::KvRDevice& d) { exchanges = d.requests.size(); });
  }
  std::filesystem::remove(profile);
  if (state.iterations() == 0) return;
  const double floor_ms = 150.0 * static_cast<double>(exchanges);
  const double run_ms = std::chrono::duration<double, std::milli>(total).count() /
                        static_cast<double>(state.iterations());
  state.counters["exchanges"] = static_cast<double>(exchanges);
  state.counters["floor_ms"] = floor_ms;
  state.counters["run_ms"] = run_ms;
  state.counters["beyond_floor_ms"] = run_ms - floor_ms;
  state.counters["of_floor"] = run_ms / floor_ms;
}

BENCHMARK(BM_CliApply_8_cells)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  g_cli = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "velt-cli";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// What the benchmarks that run velt-cli as a whole program share: where velt-cli is, one timed
// run of it, and the figures of a run against its floor.
#pragma once

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velt::bench {

// velt-cli, built beside the benchmark programs.
inline std::filesystem::path cli_path() {
  return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "velt-cli";
}

// Runs velt-cli with `args` to its end and returns how long it took; when it fails, marks the
// benchmark failed with what velt-cli said and returns nothing.
inline std::optional<std::chrono::steady_clock::duration> run_cli(
    benchmark::State& state, const std::vector<std::string>& args) {
  QStringList arguments;
  for (const std::string& arg : args) arguments << QString::fromStdString(arg);
  QProcess process;
  const auto start = std::chrono::steady_clock::now();
  process.start(QString::fromStdString(cli_path().string()), arguments);
  if (!process.waitForFinished(60000) || process.exitCode() != 0) {
    state.SkipWithError(("velt-cli failed: " + process.readAllStandardError().toStdString() +
                         process.readAllStandardOutput().toStdString())
                            .c_str());
    return std::nullopt;
  }
  return std::chrono::steady_clock::now() - start;
}

// The counters of the runs that took `total` in all against their floor: exchanges, floor_ms,
// run_ms (per run) and of_floor.
inline void report_against_floor(benchmark::State& state, std::chrono::steady_clock::duration total,
                                 double floor_ms, std::size_t exchanges) {
  const double run_ms = std::chrono::duration<double, std::milli>(total).count() /
                        static_cast<double>(state.iterations());
  state.counters["exchanges"] = static_cast<double>(exchanges);
  state.counters["floor_ms"] = floor_ms;
  state.counters["run_ms"] = run_ms;
  state.counters["of_floor"] = run_ms / floor_ms;
}

}  // namespace velt::bench

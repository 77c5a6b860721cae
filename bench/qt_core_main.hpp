// The start of a benchmark program that needs Qt's core application (the serial port and
// QProcess want one): the application object, then the benchmarks named on the command line.
#pragma once

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace velt::bench {

inline int run_benchmarks(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace velt::bench

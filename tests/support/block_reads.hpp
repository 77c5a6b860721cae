// What the requests of a KV-L block read say against a real line: on a clean line a read of
// whole runs takes a fixed number of them (each block once, and one block of each run once
// more), but a late reply on a loaded machine legitimately makes the read ask a block again or
// read a run again. Every such request is traced; none may go untold.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>

namespace velt::testing {

// The reads a trace reports as asked again.
struct ReadsAgain {
  std::size_t retried_blocks = 0;  // "Retrying 0040: prev got 10 bytes": one request each
  std::size_t reread_runs = 0;     // "Reading 0000-0FFF again: ...": the run's blocks once more
  std::size_t reread_blocks = 0;
};

inline ReadsAgain reads_again_in(const std::string& trace) {
  ReadsAgain again;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Retrying ", 0) == 0) {
      ++again.retried_blocks;
      continue;
    }
    unsigned first = 0, last = 0;
    char tail[8] = {};
    if (std::sscanf(line.c_str(), "Reading %x-%x %7s", &first, &last, tail) == 3 &&
        std::string(tail) == "again:" && last >= first) {
      ++again.reread_runs;
      again.reread_blocks += (last + 1 - first) / 64;
    }
  }
  return again;
}

// `requests` (memory reads the device received) against `clean`, what the read takes on a
// clean line: exactly that when the trace reports nothing asked again, else at least that
// plus every request the trace reports.
inline ::testing::AssertionResult reads_accounted_for(std::size_t requests, std::size_t clean,
                                                      const std::string& trace) {
  const ReadsAgain again = reads_again_in(trace);
  if (again.retried_blocks == 0 && again.reread_runs == 0) {
    if (requests == clean) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << requests << " reads on a line where nothing was "
                                         << "asked again; a clean line takes " << clean;
  }
  const std::size_t least = clean + again.retried_blocks + again.reread_blocks;
  if (requests >= least) {
    return ::testing::AssertionSuccess()
           << requests << " reads: " << again.retried_blocks << " blocks retried, "
           << again.reread_runs << " runs read again";
  }
  return ::testing::AssertionFailure()
         << requests << " reads, fewer than the " << least << " the trace reports ("
         << again.retried_blocks << " blocks retried, " << again.reread_blocks
         << " blocks of runs read again)";
}

}  // namespace velt::testing

// A local clock that always reads the same moment, so names and texts built from the time are
// known in advance.
#pragma once

#include <ctime>

namespace velt::testing {

// Friday 2025-03-21 14:05:09, local time, for every clock reading.
inline std::tm fixed_local_time() {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 21;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_wday = 5;
  t.tm_isdst = -1;
  return t;
}

}  // namespace velt::testing

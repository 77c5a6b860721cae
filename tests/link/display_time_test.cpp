// Times on screen: the ISO form the files keep, shown as a Russian reader writes it; anything
// else shown as it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/display_time.hpp"

namespace velt {
namespace {

TEST(DisplayTime, IsoTimesReadAsDayMonthYearAndMinutes) {
  struct Case {
    std::string iso;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"2026-12-17 13:13:05", "17.12.2026 13:13"},
      {"2026-12-17T13:13:59", "17.12.2026 13:13"},
      {"2025-01-02 03:04", "02.01.2025 03:04"},
      {"2025-03-21 00:00:00", "21.03.2025 00:00"},
      // Not a time: unchanged.
      {"", ""},
      {"вчера", "вчера"},
      {"2025-03-21", "2025-03-21"},
      {"2025-03-21 14:05:09.123", "2025-03-21 14:05:09.123"},
      {"2025/03/21 14:05:09", "2025/03/21 14:05:09"},
      {"2025-13-21 14:05:09", "2025-13-21 14:05:09"},
      {"2025-03-00 14:05:09", "2025-03-00 14:05:09"},
      {"2025-03-21 24:05:09", "2025-03-21 24:05:09"},
      {"2025-03-21 14:5:09", "2025-03-21 14:5:09"},
      {"2025-03-2x 14:05:09", "2025-03-2x 14:05:09"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_time(c.iso), c.shown) << c.iso;
}

}  // namespace
}  // namespace velt

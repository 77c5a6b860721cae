// The local wall clock and the two ways its time is written: the device clock text and the
// time part of proposed file names.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace velt {

// The local wall clock, broken down.
using LocalClock = std::function<std::tm()>;
std::tm system_local_time();

// strftime-style formatting of a broken-down time.
std::string format_time(const std::tm& time, const char* pattern);
inline constexpr const char* kClockPattern = "%H:%M:%S %d.%m.%Y";
inline constexpr const char* kFileTimePattern = "%Y-%m-%d_%H-%M-%S";

}  // namespace velt

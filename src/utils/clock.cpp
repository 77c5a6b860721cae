/*
 * Reads the local wall clock through the platform's reentrant localtime variant and formats
 * broken-down times with strftime.
 */
#include "utils/clock.hpp"

#include <array>

namespace velt {

std::tm system_local_time() {
  const std::time_t now = std::time(nullptr);
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &now);
#else
  localtime_r(&now, &out);
#endif
  return out;
}

std::string format_time(const std::tm& time, const char* pattern) {
  std::array<char, 128> buf{};
  // strftime returns 0 when the result exceeds 128 characters, giving an empty string.
  const std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &time);
  return std::string(buf.data(), n);
}

}  // namespace velt

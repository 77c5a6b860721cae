#include "utils/display_time.hpp"

#include <cstddef>

namespace velt {
namespace {

bool digits(const std::string& text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::string display_time(const std::string& iso) {
  // YYYY-MM-DD?HH:MM, then nothing or ":SS".
  constexpr std::size_t kMinutesEnd = 16;
  if (iso.size() != kMinutesEnd && iso.size() != kMinutesEnd + 3) return iso;
  const bool shape = digits(iso, 0, 4) && iso[4] == '-' && digits(iso, 5, 2) && iso[7] == '-' &&
                     digits(iso, 8, 2) && (iso[10] == ' ' || iso[10] == 'T') &&
                     digits(iso, 11, 2) && iso[13] == ':' && digits(iso, 14, 2);
  if (!shape) return iso;
  if (iso.size() > kMinutesEnd && (iso[16] != ':' || !digits(iso, 17, 2))) return iso;
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4) + " " +
         iso.substr(11, 5);
}

}  // namespace velt

/*
 * Turns an ISO-style date and time into day.month.year hours:minutes for the screen. Each
 * separator and field range is checked first, and any text that fails a check comes back
 * unchanged; seconds are checked but not shown.
 */
#include "utils/display_time.hpp"

#include <cstddef>

namespace velt {
namespace {

// The number of the `count` digits at `at`, or -1 when one of them is no digit.
int digits(const std::string& text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string display_time(const std::string& iso) {
  // YYYY-MM-DD HH:MM[:SS]
  if (iso.size() != 16 && iso.size() != 19) return iso;
  if (iso[4] != '-' || iso[7] != '-' || (iso[10] != ' ' && iso[10] != 'T') || iso[13] != ':') {
    return iso;
  }
  // Fixed positions can be read safely because the length is already 16 or 19. Any non-digit makes
  // digits return -1, which every range check below rejects.
  const int year = digits(iso, 0, 4);
  const int month = digits(iso, 5, 2);
  const int day = digits(iso, 8, 2);
  const int hour = digits(iso, 11, 2);
  const int minute = digits(iso, 14, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59) {
    return iso;
  }
  if (iso.size() == 19) {
    const int second = digits(iso, 17, 2);
    // Up to 60, so a leap second passes.
    if (iso[16] != ':' || second < 0 || second > 60) return iso;
  }
  // Example: "2026-03-05T07:09" gives "05" + "." + "03" + "." + "2026" + " " + "07:09".
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4) + " " +
         iso.substr(11, 5);
}

}  // namespace velt

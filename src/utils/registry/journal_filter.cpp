/*
 * Turns the registry window's typed fields into a JournalFilter. typed_time takes a day.month.year
 * or year-month-day date with an optional hh:mm or hh:mm:ss, and rewrites it as the "YYYY-MM-DD
 * HH:MM:SS" text the archive compares; journal_filter uses it for both bounds and reports a bad
 * one with bad_time_text.
 */
#include "utils/registry/journal_filter.hpp"

#include <cstddef>

#include "utils/registry/records.hpp"

namespace velt::registry {
namespace {

std::string trimmed(const std::string& text) {
  // Only spaces and tabs are trimmed, and text made only of them becomes empty, which means no
  // bound.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The number of `count` digits at `at`, or -1.
int number_at(const std::string& text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int n = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    // Any non-digit, a sign included, makes the whole number -1, which callers treat as invalid.
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

std::string two(int n) {
  return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

}  // namespace

std::optional<std::string> typed_time(const std::string& typed, bool upper_bound) {
  const std::string text = trimmed(typed);
  int year = -1;
  int month = -1;
  int day = -1;
  // Both date forms take exactly ten characters, so any time starts at index 10.
  std::size_t rest = 10;
  if (text.size() >= 10 && text[2] == '.' && text[5] == '.') {
    day = number_at(text, 0, 2);
    month = number_at(text, 3, 2);
    year = number_at(text, 6, 4);
  } else if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    year = number_at(text, 0, 4);
    month = number_at(text, 5, 2);
    day = number_at(text, 8, 2);
  } else {
    return std::nullopt;
  }
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // A date alone spans the whole day, from 00:00:00 as the lower bound to 23:59:59 as the upper.
  int hour = upper_bound ? 23 : 0;
  int minute = upper_bound ? 59 : 0;
  int second = upper_bound ? 59 : 0;
  if (text.size() > rest) {
    if (text[rest] != ' ' && text[rest] != 'T') return std::nullopt;
    std::size_t at = rest + 1;
    while (at < text.size() && text[at] == ' ') ++at;
    hour = number_at(text, at, 2);
    minute = at + 2 < text.size() && text[at + 2] == ':' ? number_at(text, at + 3, 2) : -1;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
    // Missing seconds take the bound's end of the minute: "DD.MM.YYYY hh:mm" gives hh:mm:00 as
    // lower and hh:mm:59 as upper bound.
    second = upper_bound ? 59 : 0;
    const std::size_t end = at + 5;
    // After hh:mm the text must end, or be exactly ":ss"; anything else refuses the time.
    if (text.size() == end + 3 && text[end] == ':') {
      second = number_at(text, end + 1, 2);
      if (second < 0 || second > 59) return std::nullopt;
    } else if (text.size() != end) {
      return std::nullopt;
    }
  }
  return std::to_string(year) + "-" + two(month) + "-" + two(day) + " " + two(hour) + ":" +
         two(minute) + ":" + two(second);
}

std::string bad_time_text(const std::string& field, const std::string& text) {
  std::string out = "Время «";
  out += field;
  out += "» не понято: «";
  out += text;
  out += "». Пишите, например, 17.12.2026 или 17.12.2026 13:13";
  return out;
}

Result<JournalFilter, std::string> journal_filter(const TypedFilter& typed) {
  JournalFilter filter;
  filter.handle_id = typed.handle_id;
  filter.code = typed.code;
  if (!trimmed(typed.from).empty()) {
    filter.from = typed_time(typed.from, false);
    if (!filter.from) return fail(bad_time_text("с", trimmed(typed.from)));
  }
  if (!trimmed(typed.to).empty()) {
    filter.to = typed_time(typed.to, true);
    if (!filter.to) return fail(bad_time_text("по", trimmed(typed.to)));
  }
  const std::string who = trimmed(typed.card_or_holder);
  if (!who.empty()) {
    // A text that normalize_uid accepts is used as a card, anything else as a holder, never both.
    if (auto uid = normalize_uid(who)) {
      filter.card = *uid;
    } else {
      filter.holder = who;
    }
  }
  return filter;
}

}  // namespace velt::registry

// The device clock: the 7-byte BCD record built from the clock text, and its set request.
#include <vector>

#include "utils/kv_l/protocol.hpp"

namespace velt::kvl {
namespace {

// Keeps every piece, empty ones too: "1::2" gives "1", "" and "2", and text without the separator
// gives one piece holding all of it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Reads a piece as a base-16 byte, so that the decimal digits 0-9 become BCD.
Result<Byte, std::string> parse_hex_byte(std::string_view piece) {
  // An empty piece, such as the middle of "12::30", fails here before any digit is read.
  if (piece.empty()) return fail(std::string("cannot parse integer from empty string"));
  unsigned value = 0;
  bool too_large = false;
  for (char ch : piece) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return fail(std::string("invalid digit found in string"));
    }
    // Once the value passes 0xFF it stops growing, so the unsigned value cannot overflow. Later
    // characters are still checked, so "1Z3" reports an invalid digit and "123" reports too large
    // (0x12, then 0x123).
    if (!too_large) {
      value = value * 16 + digit;
      too_large = value > 0xFF;
    }
  }
  if (too_large) return fail(std::string("number too large to fit in target type"));
  return static_cast<Byte>(value);
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_utf8_continuation(char ch) {
  return (static_cast<unsigned char>(ch) & 0xC0) == 0x80;
}

}  // namespace

// Reads "HH:MM:SS DD.MM.YYYY", split at the first space. "14:05:09 21.03.2025" gives seconds,
// minutes, hours, day, a fixed 0x00, month and year: 09 05 14 21 00 03 25. Each field keeps its
// decimal digits as BCD.
Result<ClockRecord, std::string> clock_frame(std::string_view time_text) {
  const std::size_t space = time_text.find(' ');
  if (space == std::string_view::npos) return fail(std::string("Invalid format: missing space"));
  const auto time = split(time_text.substr(0, space), ':');
  if (time.size() != 3) return fail(std::string("Invalid time format"));
  const auto date = split(time_text.substr(space + 1), '.');
  if (date.size() != 3) return fail(std::string("Invalid date format"));

  // The year within the century: the last two characters of the year piece.
  std::string_view year = date[2];
  if (year.size() > 2) {
    // Taking the last two bytes would start inside a multi-byte character here, so the text is
    // refused. A year of one or two characters is used whole, so "5" becomes 0x05.
    if (is_utf8_continuation(year[year.size() - 2])) return fail(std::string("Year too short"));
    year = year.substr(year.size() - 2);
  }

  const std::string_view fields[] = {time[2], time[1], time[0], date[0], date[1], year};
  Byte values[6];
  for (std::size_t i = 0; i < 6; ++i) {
    auto value = parse_hex_byte(fields[i]);
    if (!value) return fail(value.error());
    values[i] = value.value();
  }
  return ClockRecord{values[0], values[1], values[2], values[3], 0x00, values[4], values[5]};
}

Status<ProtocolFailure> send_clock(Link& link, const ClockRecord& record) {
  // Address 0x0000 and length 7 come first, then the seven record bytes. The reply's content is
  // ignored; only a transport error fails.
  Bytes request{KVL_SET_CLOCK, 0x00, 0x00, 0x07};
  request.insert(request.end(), record.begin(), record.end());
  auto reply = link.transact(request);
  if (!reply) return fail(port_failure(reply.error()));
  return Ok{};
}

// Both an unparsable clock text and a failed send are dropped without any report.
void sync_clock(Link& link, std::string_view time_text) {
  auto record = clock_frame(time_text);
  if (!record) return;
  (void)send_clock(link, record.value());
}

}  // namespace velt::kvl

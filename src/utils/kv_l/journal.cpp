/*
 * Turns the image bytes from offset 4096 on into journal entries and their CSV text.
 * journal_entries cuts that region into 16-byte records. parse_record formats each record's
 * timestamp, event name, event byte and seven data bytes. describe_record drops records that read
 * fully erased and builds the description for the others. journal_csv then writes a header line
 * followed by one line per entry.
 */
#include "utils/kv_l/journal.hpp"

#include <algorithm>
#include <cstdio>

namespace velt::kvl {
namespace {

constexpr std::size_t kRecordSize = 16;
constexpr std::size_t kJournalOffset = 4096;
constexpr const char* kErasedTimestamp = "20FF-FF-FF FF:FF:FF";
constexpr const char* kUnknown = "Unknown";
constexpr const char* kUserEvent = "Пользователь";
constexpr const char* kRefusedUid = "Незарегистрированный UID";
constexpr const char* kRefusedPin = "Незарегистрированный PIN";
constexpr const char* kCsvHeader = "Timestamp, Data\n";

// The four-byte buffer holds at most two digits plus the terminator. "%02X" zero-pads, "%2X"
// space-pads and "%X" does not pad.
std::string hex(const char* format, Byte b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, format, b);
  return buf;
}

}  // namespace

const char* event_name(Byte code) {
  switch (code) {
    case 0:
      return "Подача питания";
    case 1:
      return kUserEvent;
    case 2:
      return kRefusedUid;
    case 3:
      return kRefusedPin;
    case 6:
      return "Рукоятка замка освобождена";
    case 7:
      return "Принудительное освобождение замка/Взлом";
    case 8:
      return "Рукоятка замка зафиксирована";
    case 9:
      return "Вход в режим программирования";
    case 10:
      return "Неверный PIN администратора";
    default:
      return kUnknown;
  }
}

ParsedRecord parse_record(ByteView record) {
  std::array<Byte, kRecordSize> r{};
  // A short final record is padded with 0xFF, so its missing bytes parse like erased memory.
  r.fill(0xFF);
  std::copy_n(record.begin(), std::min(record.size(), kRecordSize), r.begin());

  ParsedRecord parsed;
  // Uses bytes 6, 5, 3, 2, 1 and 0 as BCD and skips byte 4. For example, 25 03 21 14 05 09 gives
  // "2025-03-21 14:05:09", and all-0xFF bytes give kErasedTimestamp.
  parsed.timestamp = "20" + hex("%02X", r[6]) + "-" + hex("%02X", r[5]) + "-" + hex("%02X", r[3]) +
                     " " + hex("%02X", r[2]) + ":" + hex("%02X", r[1]) + ":" + hex("%02X", r[0]);
  parsed.event_name = event_name(r[7]);
  parsed.event_byte = r[8];
  // Bytes 9 through 15 become the seven data bytes.
  std::copy_n(r.begin() + 9, parsed.event_data.size(), parsed.event_data.begin());
  return parsed;
}

std::optional<JournalEntry> describe_record(const ParsedRecord& record) {
  // A record counts as erased only when the timestamp, name, event byte and every data byte all
  // match what 0xFF bytes produce.
  const bool erased = record.timestamp == kErasedTimestamp && record.event_name == kUnknown &&
                      record.event_byte == 0xFF &&
                      std::all_of(record.event_data.begin(), record.event_data.end(),
                                  [](Byte b) { return b == 0xFF; });
  if (erased) return std::nullopt;

  std::string run;  // two right-aligned columns per data byte
  // Each byte takes two columns, so 0x05 becomes " 5" and the seven bytes make 14 characters.
  for (Byte b : record.event_data) run += hex("%2X", b);

  std::string detail;
  if (record.event_name == kUserEvent) {
    detail = std::to_string(record.event_byte);
  } else if (record.event_name == kRefusedUid) {
    // A refused UID shows the event byte in hex followed by six data bytes (12 characters). A
    // refused PIN shows it in decimal followed by five data bytes (10 characters). Any other event
    // gets an empty detail, so its description ends in a space.
    detail = hex("%X", record.event_byte) + run.substr(0, 12);
  } else if (record.event_name == kRefusedPin) {
    detail = std::to_string(record.event_byte) + run.substr(0, 10);
  }
  return JournalEntry{record.timestamp, record.event_name + " " + detail};
}

std::vector<JournalEntry> journal_entries(ByteView image) {
  std::vector<JournalEntry> entries;
  // An image of 4096 bytes or fewer has no journal and yields no entries.
  if (image.size() <= kJournalOffset) return entries;
  const ByteView journal = image.subspan(kJournalOffset);
  entries.reserve(journal.size() / kRecordSize + 1);
  for (std::size_t at = 0; at < journal.size(); at += kRecordSize) {
    // The last piece can be shorter than 16 bytes when the journal length is not a multiple of 16.
    const auto piece = journal.subspan(at, std::min(kRecordSize, journal.size() - at));
    if (auto entry = describe_record(parse_record(piece))) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string journal_csv(const std::vector<JournalEntry>& entries) {
  // Timestamps and descriptions are written as they are, without quoting, separated by a comma.
  std::string out = kCsvHeader;
  for (const auto& e : entries) {
    out += e.timestamp;
    out += ',';
    out += e.description;
    out += '\n';
  }
  return out;
}

}  // namespace velt::kvl

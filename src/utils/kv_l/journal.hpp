// The KV-L event journal (16-byte records from image offset 4096) and its CSV export.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.hpp"

namespace velt::kvl {

struct ParsedRecord {
  std::string timestamp;
  std::string event_name;
  Byte event_byte = 0xFF;
  std::array<Byte, 7> event_data{};
};

struct JournalEntry {
  std::string timestamp;
  std::string description;
  bool operator==(const JournalEntry&) const = default;
};

// The codes of the events a record can name, and the name the journal shows for a code
// ("Unknown" for any other).
inline constexpr std::array<Byte, 9> kEventCodes = {0, 1, 2, 3, 6, 7, 8, 9, 10};
const char* event_name(Byte code);

ParsedRecord parse_record(ByteView record);
std::optional<JournalEntry> describe_record(const ParsedRecord& record);
std::vector<JournalEntry> journal_entries(ByteView image);
// The file text: header line and one line per entry, each ending in a line feed.
std::string journal_csv(const std::vector<JournalEntry>& entries);

}  // namespace velt::kvl

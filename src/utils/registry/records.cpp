/*
 * Turns a handle's raw memory image into the plain values the registry keeps: the settings bytes
 * without the administrator PIN, the used user slots, and the journal records decoded by the kvl
 * record rules. Reads past the end of the image give 0xFF, so a short image looks erased instead
 * of failing. Journal records are kept as hexadecimal text, which record_bytes and
 * describe_archived turn back into bytes and the journal tab's text.
 */
#include "utils/registry/records.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "utils/clock.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/journal.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/settings.hpp"

namespace velt::registry {
namespace {

constexpr std::size_t kJournalOffset = kvl::kJournalStart;
constexpr std::size_t kRecordSize = 16;
constexpr std::size_t kUidBytes = 10;
constexpr std::size_t kMaxUidBytes = 10;
constexpr std::size_t kAdminPinStart = 10;

std::string hex_of(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (Byte b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// The bytes without their trailing 0xFF filler.
ByteView trimmed(ByteView field) {
  std::size_t n = field.size();
  while (n > 0 && field[n - 1] == 0xFF) --n;
  return field.first(n);
}

// A region-only image passes through the same loops as a whole one: anything it lacks reads as
// erased (0xFF).
Byte at_or_erased(ByteView image, std::size_t at) {
  return at < image.size() ? image[at] : Byte{0xFF};
}

}  // namespace

std::string iso_time(const std::tm& time) {
  return format_time(time, kTimePattern);
}

std::optional<std::string> normalize_uid(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return std::nullopt;
    digits += c;
  }
  // Input made only of separators, an odd digit count or more than 20 digits is refused. For
  // example "04:A1-b2" gives "04a1b2", but "4A1" gives none.
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 2 * kMaxUidBytes) {
    return std::nullopt;
  }
  return digits;
}

std::vector<JournalRecord> journal_records(ByteView image) {
  std::vector<JournalRecord> out;
  if (image.size() <= kJournalOffset) return out;
  // Rounds up so a partial last record is kept. With 20 bytes past the journal offset, count is
  // (20 + 15) / 16 = 2, and the second record is padded with 0xFF.
  const std::size_t count = (image.size() - kJournalOffset + kRecordSize - 1) / kRecordSize;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::array<Byte, kRecordSize> bytes{};
    for (std::size_t i = 0; i < kRecordSize; ++i) {
      bytes[i] = at_or_erased(image, kJournalOffset + kRecordSize * k + i);
    }
    const kvl::ParsedRecord parsed = kvl::parse_record(bytes);
    const auto entry = kvl::describe_record(parsed);
    // A record the rules cannot describe is skipped, but k still advances, so each position stays
    // tied to its offset.
    if (!entry) continue;
    JournalRecord record;
    record.position = k;
    record.time = entry->timestamp;
    record.code = bytes[7];
    record.description = entry->description;
    // Blanking comes before record.record is built from bytes, so the stored hex never holds the
    // typed digits. The description from describe_record is replaced for the same reason.
    if (record.code == kRefusedPinCode) {
      // The digits someone typed may be a PIN of another door: never kept.
      std::fill(bytes.begin() + 8, bytes.end(), Byte{0xFF});
      record.description = kRefusedPinDescription;
    } else if (record.code == kUserEventCode && bytes[8] >= 1) {
      // Byte 8 holds the user number counted from 1: 5 gives slot 4. A 0 sets no slot instead of
      // wrapping below zero.
      record.user_slot = static_cast<std::size_t>(bytes[8]) - 1;
    } else if (record.code == kRefusedUidCode) {
      // Bytes 8-15 hold the card with trailing filler trimmed: 04 a1 b2 c3 ff ff ff ff gives
      // "04a1b2c3".
      record.card_uid = hex_of(trimmed(ByteView(bytes).subspan(8, 8)));
    }
    record.record = hex_of(bytes);
    out.push_back(std::move(record));
  }
  return out;
}

HandleRead handle_read(ByteView image, const std::string& port, const std::string& identification,
                       const std::string& device_text, const std::string& time,
                       const std::optional<std::string>& backup_file) {
  HandleRead read;
  read.port = port;
  read.identification = identification;
  read.device_text = device_text;
  read.time = time;
  read.backup_file = backup_file;
  std::array<Byte, kAdminPinStart> settings{};
  for (std::size_t i = 0; i < settings.size(); ++i) settings[i] = at_or_erased(image, i);
  read.settings = hex_of(settings);
  // The PIN bytes are never copied. They only set admin_pin_set when any of them differs from
  // 0xFF.
  for (std::size_t i = kAdminPinStart; i < kvl::kSettingsSize; ++i) {
    read.admin_pin_set = read.admin_pin_set || at_or_erased(image, i) != 0xFF;
  }
  for (std::size_t r = 0; r < kvl::kUserCount; ++r) {
    std::array<Byte, kRecordSize> entry{};
    for (std::size_t i = 0; i < kRecordSize; ++i) {
      entry[i] = at_or_erased(image, kvl::kUserTableStart + kRecordSize * r + i);
    }
    const std::string uid = hex_of(trimmed(ByteView(entry).first(kUidBytes)));
    const bool pin_set =
        std::any_of(entry.begin() + kUidBytes, entry.end(), [](Byte b) { return b != 0xFF; });
    // A slot with an all-0xFF entry is unused and left out, so users lists only used slots, each
    // by its table index r.
    if (uid.empty() && !pin_set) continue;
    read.users.push_back(UserSlot{r, uid, pin_set});
  }
  read.whole = image.size() > kJournalOffset;
  read.journal = journal_records(image);
  return read;
}

std::string card_of_slot(const std::vector<UserSlot>& users, std::size_t slot) {
  for (const UserSlot& u : users) {
    if (u.slot == slot) return u.uid;
  }
  return {};
}

const char* kind_name(ReaderWriteKind kind) {
  switch (kind) {
    case ReaderWriteKind::SaveCells:
      return "save";
    case ReaderWriteKind::ClearCells:
      return "clear";
    case ReaderWriteKind::OsdpWrite:
      return "osdp";
  }
  return "save";
}

}  // namespace velt::registry

namespace velt::registry {

// Starts all 0xFF and fills whole digit pairs only. A pair with a non-hex character stays 0xFF, a
// trailing odd digit is ignored, and text past 32 digits is not read. For example, "0a1" gives
// 0x0a followed by fifteen 0xFF.
Bytes record_bytes(const std::string& record_hex) {
  Bytes out(kRecordSize, 0xFF);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < kRecordSize && 2 * i + 1 < record_hex.size(); ++i) {
    const int high = digit(record_hex[2 * i]);
    const int low = digit(record_hex[2 * i + 1]);
    if (high >= 0 && low >= 0) out[i] = static_cast<Byte>(high * 16 + low);
  }
  return out;
}

std::string describe_archived(const std::string& record_hex) {
  const Bytes bytes = record_bytes(record_hex);
  // Checked first because the archived bytes hold 0xFF in place of the typed digits, so this gives
  // the same fixed text journal_records stored.
  if (bytes[7] == kRefusedPinCode) return kRefusedPinDescription;
  const auto entry = kvl::describe_record(kvl::parse_record(bytes));
  return entry ? entry->description : std::string();
}

}  // namespace velt::registry

// What one read of a handle and one write to a reader add to the site registry, as plain
// values: the rules that turn a memory image into rows, with no storage in sight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.hpp"

namespace velt::registry {

// The time of a read or a write as the registry keeps it: local time, the ISO form that sorts
// (the same form the handle's journal uses).
inline constexpr const char* kTimePattern = "%Y-%m-%d %H:%M:%S";
std::string iso_time(const std::tm& time);

// A card UID as the registry keys it: lower-case hexadecimal, two digits per byte, as the
// users tab shows it. Spaces, colons and dashes between the digits are dropped; none for an
// empty text, an odd number of digits, more than 10 bytes or a character that is no digit.
std::optional<std::string> normalize_uid(const std::string& text);

// One used slot of the user table. The PIN itself is never taken: only whether one is set.
struct UserSlot {
  std::size_t slot = 0;  // 0-254; the users tab shows it as slot + 1
  std::string uid;       // normalized; empty for a user with a PIN only
  bool pin_set = false;
  bool operator==(const UserSlot&) const = default;
};

// One journal record as archived.
struct JournalRecord {
  // The record's number in the journal (0 at image offset 4096).
  std::size_t position = 0;
  // The 16 bytes in hexadecimal, with the digits of a refused PIN blanked (0xFF): a typed PIN
  // is never stored. With the position, this identifies the record across reads.
  std::string record;
  // The handle's own time stamp, "2025-03-21 14:05:09".
  std::string time;
  int code = 0;
  // As the journal tab shows it; a refused PIN's digits are not part of it.
  std::string description;
  // "Пользователь N": the slot N - 1 that admitted the user.
  std::optional<std::size_t> user_slot;
  // A refused card's UID as the record holds it, or the card of the admitted user's slot once
  // resolved; empty otherwise.
  std::string card_uid;
  bool operator==(const JournalRecord&) const = default;
};

inline constexpr int kUserEventCode = 1;
inline constexpr int kRefusedUidCode = 2;
inline constexpr int kRefusedPinCode = 3;
// What a refused PIN record shows instead of the digits typed.
inline constexpr const char* kRefusedPinDescription =
    "Незарегистрированный PIN (набранные цифры не хранятся)";

// One successful read of a handle's memory: whole (the journal too) or just 0x0000-0x0FFF.
struct HandleRead {
  std::string port;
  std::string identification;
  // The text record: the handle's name. Empty: an unnamed handle.
  std::string device_text;
  std::string time;
  // Settings bytes 0-9 in hexadecimal; the administrator PIN (bytes 10-15) is never taken.
  std::string settings;
  bool admin_pin_set = false;
  // The used slots only.
  std::vector<UserSlot> users;
  std::optional<std::string> backup_file;
  bool whole = false;
  // Every record that is not erased, in journal order (none for a region read).
  std::vector<JournalRecord> journal;
  // The registered handle this is, when the program knows it without asking the rules: the
  // handle's memory as written and read back right after its own recorded read.
  std::optional<std::int64_t> known_handle;
};

// The read `image` gives (4096 bytes or more; a whole read when it reaches past 0x0FFF).
HandleRead handle_read(ByteView image, const std::string& port, const std::string& identification,
                       const std::string& device_text, const std::string& time,
                       const std::optional<std::string>& backup_file);

// The journal records of `image`, positions counted from offset 4096.
std::vector<JournalRecord> journal_records(ByteView image);

// The card a user slot holds in `users`, empty when the slot is unused or holds a PIN only.
std::string card_of_slot(const std::vector<UserSlot>& users, std::size_t slot);

// --- Readers ------------------------------------------------------------------------------

enum class ReaderWriteKind { SaveCells, ClearCells, OsdpWrite };
const char* kind_name(ReaderWriteKind kind);  // "save", "clear", "osdp"

// One write to a reader. A reader cannot be read back: this is the only record of what it
// holds.
struct ReaderWrite {
  std::string port;
  std::string identification;
  // The OSDP port settings as read before the write (none when they could not be read).
  std::optional<int> osdp_address;
  std::optional<std::string> osdp_baud;
  std::string time;
  ReaderWriteKind kind = ReaderWriteKind::SaveCells;
  // The cells written, as a profile file's text (keys included); empty for a clear or an
  // OSDP write.
  std::string profile;
  // The cell positions the reader confirmed after the write.
  std::vector<std::size_t> confirmed;
};

}  // namespace velt::registry

namespace velt::registry {

// The 16 bytes of an archived record (its hexadecimal text), erased where the text is short.
Bytes record_bytes(const std::string& record_hex);
// How the journal tab shows an archived record.
std::string describe_archived(const std::string& record_hex);

}  // namespace velt::registry

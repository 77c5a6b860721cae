/*
 * Converts the KV-L user table in a memory image to and from the texts shown for it. Each entry is
 * 16 bytes from kUserTableStart: a 10-byte UID, then a 6-byte PIN of digit values, both padded
 * with 0xFF. decode_entry and user_rows turn entries into hex UID and digit texts. encode_uid and
 * encode_pin build padded fields, which edit_card writes into one row. users_file and
 * apply_users_file copy the whole table out and back.
 */
#include "utils/kv_l/cards.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "utils/hex.hpp"

namespace velt::kvl {
namespace {

constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kUidSize = 10;
constexpr std::size_t kPinSize = 6;
// Two hex characters per UID byte, so at most 20 typed characters.
constexpr std::size_t kUidTextMax = 2 * kUidSize;
constexpr std::size_t kImageWithUsers = kUserTableStart + kUserTableSize;  // 4096

// The field without its trailing 0xFF filler.
ByteView trim_filler(ByteView field) {
  // Only trailing 0xFF is dropped; an 0xFF inside the field stays.
  std::size_t n = field.size();
  while (n > 0 && field[n - 1] == 0xFF) --n;
  return field.first(n);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The whole UTF-8 character that starts at `at`, so an error text never cuts one in half.
std::string character_at(const std::string& text, std::size_t at) {
  // The length comes from the lead byte. The loop stops early at a byte that is no continuation or
  // at the end of the text, so a broken sequence yields only its valid part.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t n = 1;
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  std::size_t end = at + 1;
  while (end < text.size() && end < at + n &&
         (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    ++end;
  }
  return text.substr(at, end - at);
}

}  // namespace

Result<RowTexts, std::string> decode_entry(ByteView entry) {
  if (entry.size() != kEntrySize) {
    return fail("incorrect entry length: must be 16, got " + std::to_string(entry.size()));
  }
  RowTexts texts;
  // %02x gives lowercase: bytes 04 A1 followed only by FF give "04a1".
  for (Byte b : trim_filler(entry.first(kUidSize))) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    texts.uid += buf;
  }
  for (Byte b : trim_filler(entry.subspan(kUidSize, kPinSize))) {
    // PIN bytes hold digit values 0–9, not characters. Any other byte fails the whole entry.
    if (b > 9) {
      return fail("Invalid PIN byte: " + std::to_string(b) + " (must be 0-9)");
    }
    texts.pin += static_cast<char>('0' + b);
  }
  return texts;
}

Result<Bytes, std::string> encode_uid(const std::string& text) {
  std::string digits = text;
  // An odd count gets a low nibble of f: "ABC" encodes as AB CF, then is padded with 0xFF to 10
  // bytes.
  if (digits.size() % 2 != 0) digits += 'f';
  Bytes out;
  out.reserve(std::max(kUidSize, digits.size() / 2));
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_digit_value(digits[i]);
    const int low = hex_digit_value(digits[i + 1]);
    if (high < 0 || low < 0) {
      // The bad character is reported whole, so a non-ASCII letter typed into a UID shows intact.
      const std::size_t bad = high < 0 ? i : i + 1;
      return fail("Invalid UID character: '" + character_at(digits, bad) + "'");
    }
    out.push_back(static_cast<Byte>(high * 16 + low));
  }
  // Length is checked after decoding, so a bad character is reported before an overlong value.
  if (out.size() > kUidSize) {
    return fail("RFID too long: " + std::to_string(out.size()) + " bytes (max 10)");
  }
  out.resize(kUidSize, 0xFF);
  return out;
}

Result<Bytes, std::string> encode_pin(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_digit(text[i])) {
      return fail("Invalid PIN character: '" + character_at(text, i) + "'");
    }
  }
  // Characters are checked before length, so "12345a7" reports the 'a' rather than the length.
  if (text.size() > kPinSize) {
    return fail("PIN too long: " + std::to_string(text.size()) + " digits (max 6)");
  }
  Bytes out;
  out.reserve(kPinSize);
  for (char c : text) out.push_back(static_cast<Byte>(c - '0'));
  // Example: "123" becomes 01 02 03 FF FF FF.
  out.resize(kPinSize, 0xFF);
  return out;
}

std::vector<RowTexts> user_rows(ByteView image) {
  std::vector<RowTexts> rows;
  rows.reserve(kUserCount);
  std::array<Byte, kEntrySize> entry{};
  for (std::size_t r = 0; r < kUserCount; ++r) {
    const std::size_t start = kUserTableStart + kEntrySize * r;
    // Past the end of a short image the table reads as erased memory.
    for (std::size_t i = 0; i < kEntrySize; ++i) {
      entry[i] = start + i < image.size() ? image[start + i] : Byte{0xFF};
    }
    auto decoded = decode_entry(entry);
    if (decoded) {
      rows.push_back(std::move(decoded.value()));
    } else {
      // An entry that fails to decode shows "-" in both fields, so each slot still gets exactly
      // one row.
      rows.push_back({"-", "-"});
    }
  }
  return rows;
}

std::string filter_uid_input(const std::string& typed) {
  std::string out;
  for (char c : typed) {
    if (out.size() == kUidTextMax) break;
    if (hex_digit_value(c) < 0) continue;
    // Non-hex characters are skipped and lowercase hex letters raised; input stops once 20
    // characters are kept.
    out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string filter_pin_input(const std::string& typed) {
  std::string out;
  for (char c : typed) {
    if (out.size() == kPinSize) break;
    if (is_digit(c)) out += c;
  }
  return out;
}

bool edit_card(Bytes& image, std::size_t row, bool is_uid, const std::string& text) {
  // Only the 255 slots of the table; a larger row would land in the journal.
  if (row >= kUserCount) return false;
  auto field = is_uid ? encode_uid(text) : encode_pin(text);
  if (!field) return false;
  // The PIN field starts 10 bytes into the entry. Example: row 2's PIN starts at kUserTableStart +
  // 32 + 10.
  const std::size_t start = kUserTableStart + kEntrySize * row + (is_uid ? 0 : kUidSize);
  // Only the part of the field that lies inside the image is written; a short image is not grown
  // here.
  for (std::size_t i = 0; i < field->size() && start + i < image.size(); ++i) {
    image[start + i] = (*field)[i];
  }
  return true;
}

Bytes users_file(ByteView image) {
  // Any part of the table beyond a short image stays 0xFF.
  Bytes table(kUserTableSize, 0xFF);
  for (std::size_t i = 0; i < kUserTableSize && kUserTableStart + i < image.size(); ++i) {
    table[i] = image[kUserTableStart + i];
  }
  return table;
}

void apply_users_file(Bytes& image, ByteView table) {
  // A short image is grown with 0xFF to hold the whole table first. At most kUserTableSize bytes
  // are copied, so a shorter table leaves the rest of the image's table as it was.
  if (image.size() < kImageWithUsers) image.resize(kImageWithUsers, 0xFF);
  std::copy_n(table.begin(), std::min(table.size(), kUserTableSize),
              image.begin() + kUserTableStart);
}

}  // namespace velt::kvl

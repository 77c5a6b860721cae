// The KV-L user table (255 entries of 16 bytes at image offsets 16-4095) and the user file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace velt::kvl {

inline constexpr std::size_t kUserCount = 255;
inline constexpr std::size_t kUserTableStart = 16;
inline constexpr std::size_t kUserTableSize = 4080;

struct RowTexts {
  std::string uid;
  std::string pin;
  bool operator==(const RowTexts&) const = default;
};

Result<RowTexts, std::string> decode_entry(ByteView entry);
Result<Bytes, std::string> encode_uid(const std::string& text);
Result<Bytes, std::string> encode_pin(const std::string& text);
// The 255 row texts of the image ("-" and "-" for a row that does not decode); an image
// shorter than 4096 bytes reads as extended with 0xFF.
std::vector<RowTexts> user_rows(ByteView image);
// The filters the users tab applies to typing.
std::string filter_uid_input(const std::string& typed);
std::string filter_pin_input(const std::string& typed);

// Writes one typed UID or PIN into the image. False, with the image unchanged, when the row
// is outside the table or the text does not encode.
bool edit_card(Bytes& image, std::size_t row, bool is_uid, const std::string& text);
// The user file: the 4080 bytes of the table, erased (0xFF) where the image is short.
Bytes users_file(ByteView image);
// Puts the table of a user file (exactly kUserTableSize bytes) into the image, extending a
// short image to 4096 bytes.
void apply_users_file(Bytes& image, ByteView table);

}  // namespace velt::kvl

// Hexadecimal text to bytes, as keys and AIDs are typed.
#pragma once

#include <optional>
#include <string_view>

#include "utils/bytes.hpp"

namespace velt::kvr {

// Two digits per byte, the first the high nibble, either letter case. None when the text has
// an odd number of characters or a character that is not a hexadecimal digit.
inline std::optional<Bytes> decode_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<Byte>(high << 4 | low));
  }
  return out;
}

}  // namespace velt::kvr

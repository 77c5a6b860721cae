// UTF-8 as device records hold it: bytes that may not be valid text, and fixed-size records
// that must not end inside a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/bytes.hpp"

namespace velt {

// U+FFFD, shown in place of bytes that are not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// `bytes` as UTF-8 text: every well-formed character as it is, every maximal run of bytes
// that cannot begin or continue one (a stray continuation byte, a cut sequence, an overlong
// form, a surrogate, 0xF5-0xFF) as one U+FFFD. ASCII comes through unchanged.
std::string utf8_or_replacement(ByteView bytes);

// The length of the longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a character: a multi-byte character that does not fit whole is left out.
std::size_t whole_characters_within(std::string_view text, std::size_t max_bytes);

}  // namespace velt

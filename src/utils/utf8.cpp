#include "utils/utf8.hpp"

namespace velt {
namespace {

bool continuation(Byte b) {
  return (b & 0xC0) == 0x80;
}

// The length of the well-formed character at the front of `bytes`, or 0. The second byte's
// range rules out overlong forms, surrogates and code points past U+10FFFF.
std::size_t character_length(ByteView bytes) {
  const Byte lead = bytes[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  Byte low = 0x80;
  Byte high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < 2 || bytes[1] < low || bytes[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (i >= bytes.size() || !continuation(bytes[i])) return 0;
  }
  return length;
}

}  // namespace

std::string utf8_or_replacement(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    if (const std::size_t length = character_length(bytes.subspan(at)); length > 0) {
      text.append(reinterpret_cast<const char*>(bytes.data() + at), length);
      at += length;
      continue;
    }
    // A bad byte and the continuation bytes that follow it make one bad character.
    text += kReplacementCharacter;
    ++at;
    while (at < bytes.size() && continuation(bytes[at])) ++at;
  }
  return text;
}

std::size_t whole_characters_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t end = max_bytes;
  // The byte after the cut continues a character: that character does not fit.
  while (end > 0 && continuation(static_cast<Byte>(text[end]))) --end;
  return end;
}

}  // namespace velt

/*
 * Reads and edits the 16-byte settings block at the start of a memory image. The administrator PIN
 * sits in bytes 10-15 as one digit value (0-9) per byte, not as characters. The settings file is
 * those 16 bytes copied out or put back.
 */
#include "utils/kv_l/settings.hpp"

#include <algorithm>

namespace velt::kvl {
namespace {

constexpr std::size_t kPinOffset = 10;
constexpr std::size_t kPinDigits = 6;

}  // namespace

// Non-digits are skipped and reading stops at six digits; the rest is filled with '0'. Example:
// "12-34" → "123400", and empty text → "000000".
std::string normalize_pin(const std::string& text) {
  std::string pin;
  for (char c : text) {
    if (pin.size() == kPinDigits) break;
    if (c >= '0' && c <= '9') pin += c;
  }
  pin.resize(kPinDigits, '0');
  return pin;
}

std::string admin_pin_from_image(ByteView image) {
  std::string text;
  for (std::size_t i = kPinOffset; i < kPinOffset + kPinDigits && i < image.size(); ++i) {
    // Each byte is printed in decimal, so an erased byte reads "255", and a short image yields
    // fewer digits.
    text += std::to_string(image[i]);
  }
  return text;
}

std::string set_admin_pin(Bytes& image, const std::string& text) {
  const std::string pin = normalize_pin(text);
  for (std::size_t i = 0; i < pin.size(); ++i) {
    // '7' is stored as the value 7; positions past the image's end are skipped without extending
    // it.
    if (kPinOffset + i < image.size()) image[kPinOffset + i] = static_cast<Byte>(pin[i] - '0');
  }
  return pin;
}

Bytes settings_file(ByteView image) {
  Bytes block(kSettingsSize, 0xFF);
  std::copy_n(image.begin(), std::min(image.size(), kSettingsSize), block.begin());
  return block;
}

void apply_settings_file(Bytes& image, ByteView block) {
  // A block longer than 16 bytes is cut to 16; a shorter one overwrites only its own length.
  if (image.size() < kSettingsSize) image.resize(kSettingsSize, 0xFF);
  std::copy_n(block.begin(), std::min(block.size(), kSettingsSize), image.begin());
}

}  // namespace velt::kvl

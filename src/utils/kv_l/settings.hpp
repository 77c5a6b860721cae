// The KV-L settings block (image offsets 0-15) and the settings file.
#pragma once

#include <array>
#include <string>

#include "utils/bytes.hpp"

namespace velt::kvl {

inline constexpr std::array<const char*, 4> kSettingLabels = {
    "Режим работы", "Формат кодонаборной панели", "Формат считывателя", "Режим доступа"};

// First six decimal digits of the text, completed with 0 on the right to six.
std::string normalize_pin(const std::string& text);
// Image bytes 10-15 in decimal, joined ("255255..." for erased bytes).
std::string admin_pin_from_image(ByteView image);

// The settings block and the settings file: image offsets 0-15.
inline constexpr std::size_t kSettingsSize = 16;

// Writes the normalised PIN into image bytes 10-15 (as far as the image reaches) and returns
// it.
std::string set_admin_pin(Bytes& image, const std::string& text);
// The settings file: the 16 bytes of the block, erased (0xFF) where the image is short.
Bytes settings_file(ByteView image);
// Puts a settings file (exactly kSettingsSize bytes) into the image, extending a short image.
void apply_settings_file(Bytes& image, ByteView block);

}  // namespace velt::kvl

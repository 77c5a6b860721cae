// The KV-L settings block (image offsets 0-15) and the settings file.
#pragma once

#include <array>
#include <string>

#include "update/app.hpp"
#include "update/effects.hpp"

namespace velt::kvl {

inline constexpr std::array<const char*, 4> kSettingLabels = {
    "Режим работы", "Формат кодонаборной панели", "Формат считывателя", "Режим доступа"};

// First six decimal digits of the text, completed with 0 on the right to six.
std::string normalize_pin(const std::string& text);
// Image bytes 10-15 in decimal, joined ("255255..." for erased bytes).
std::string admin_pin_from_image(ByteView image);

void choose_setting(App& app, std::size_t index, const std::string& option);
void edit_admin_pin(App& app, const std::string& text);
void export_settings(App& app, Effects& fx);
void import_settings(App& app, Effects& fx);

}  // namespace velt::kvl

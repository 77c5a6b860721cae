#include "utils/kv_l/settings.hpp"

#include <algorithm>

#include "utils/files.hpp"
#include "utils/kv_l/file_names.hpp"

namespace velt::kvl {
namespace {

constexpr std::size_t kSettingsSize = 16;
constexpr std::size_t kPinOffset = 10;
constexpr std::size_t kPinDigits = 6;

}  // namespace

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
    text += std::to_string(image[i]);
  }
  return text;
}

void choose_setting(App& app, std::size_t index, const std::string& option) {
  // Only the four settings with a choice list live at offsets 0-3; any other index would
  // write over the PIN or the user table.
  if (index >= kSettingLabels.size()) return;
  std::size_t position = 0;
  if (index < app.option_lists.size()) {
    const auto& list = app.option_lists[index];
    const auto it = std::find(list.begin(), list.end(), option);
    if (it != list.end()) position = static_cast<std::size_t>(it - list.begin());
  }
  if (index < app.memory_image.size()) app.memory_image[index] = static_cast<Byte>(position);
}

void edit_admin_pin(App& app, const std::string& text) {
  const std::string pin = normalize_pin(text);
  for (std::size_t i = 0; i < pin.size(); ++i) {
    if (kPinOffset + i < app.memory_image.size()) {
      app.memory_image[kPinOffset + i] = static_cast<Byte>(pin[i] - '0');
    }
  }
  app.admin_pin_text = pin;
}

void export_settings(App& app, Effects& fx) {
  Bytes block(kSettingsSize, 0xFF);
  std::copy_n(app.memory_image.begin(), std::min(app.memory_image.size(), kSettingsSize),
              block.begin());
  const std::string name = proposed_device_file_name("settings_", app.device_text, fx, ".velt");
  const auto path = fx.dialogs.save_file("Сохранить настройки", name, std::nullopt);
  if (!path) return;
  if (!write_file_atomically(*path, ByteView(block), FileAccess::OwnerOnly)) {
    fx.dialogs.show_warning(kSaveFailedWarning);
  }
}

void import_settings(App& app, Effects& fx) {
  constexpr const char* kReadFailed = "Не удалось импортировать настройки";
  constexpr const char* kBadFile = "Некорректный/Поврежденный файл настроек";

  const auto path = fx.dialogs.open_file("Импортировать настройки", std::nullopt);
  if (!path) return;
  // The size first, so a wrong (possibly huge) file is never read.
  const auto size = file_size(*path);
  if (!size) {
    fx.dialogs.show_warning(kReadFailed);
    return;
  }
  if (*size != kSettingsSize) {
    fx.dialogs.show_warning(kBadFile);
    return;
  }
  auto bytes = read_file(*path, kSettingsSize);
  if (!bytes) {
    fx.dialogs.show_warning(kReadFailed);
    return;
  }
  // The file may have changed between the two looks.
  if (bytes->size() != kSettingsSize) {
    fx.dialogs.show_warning(kBadFile);
    return;
  }
  auto& image = app.memory_image;
  if (image.size() < kSettingsSize) image.resize(kSettingsSize, 0xFF);
  std::copy(bytes->begin(), bytes->end(), image.begin());
}

}  // namespace velt::kvl

/*
 * Carries out the KV-L screen's edits of the memory image and its export and import buttons.
 * Exports build a proposed name from a prefix, the device text and the local time, ask for a path,
 * and write the whole file atomically, warning if that fails. Imports read a file that must have
 * an exact size, apply it to the image and set image_from_file. Card, setting and PIN edits change
 * app.memory_image in place.
 */
#include "update/kvl_files.hpp"

#include <algorithm>
#include <cstdio>

#include "utils/files.hpp"

namespace velt::kvl {
namespace {

// A text as a debug form shows it: quoted, with quotes, backslashes and control characters
// escaped.
std::string quoted(const std::string& text) {
  // A path such as C:\x comes out as "C:\\x", with the quotes added around it.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string proposed_device_file_name(const std::string& prefix,
                                      const std::optional<std::string>& device_text, Effects& fx,
                                      const std::string& extension) {
  // With no device text the prefix is followed directly by "_", so cards_ gives cards__ followed
  // by the time.
  return safe_file_name(prefix + device_text.value_or("") + "_" +
                        format_time(fx.local_time(), kFileTimePattern) + extension);
}

bool edit_card(App& app, std::size_t row, bool is_uid, const std::string& text) {
  // The tab's input filters let only encodable texts through; anything else is dropped.
  return edit_card(app.memory_image, row, is_uid, text);
}

void export_cards(App& app, Effects& fx) {
  const Bytes table = users_file(app.memory_image);
  const std::string name = proposed_device_file_name("cards_", app.device_text, fx, ".velt");
  const auto path = fx.dialogs.save_file("Сохранить данные пользователей", name, std::nullopt);
  if (!path) return;
  // Written readable by the owner only. The journal CSV below uses default access.
  if (!write_file_atomically(*path, ByteView(table), FileAccess::OwnerOnly)) {
    fx.dialogs.show_warning(kSaveFailedWarning);
  }
}

void import_cards(App& app, Effects& fx) {
  constexpr const char* kImportFailed = "Не удалось импортировать данные";
  constexpr const char* kReadFailed = "Не удалось импортировать данные пользователей";
  const auto path = fx.dialogs.open_file("Импортировать данные пользователей", std::nullopt);
  // Cancelling this chooser shows the import warning, while import_settings returns silently on
  // cancel.
  if (!path) {
    fx.dialogs.show_warning(kImportFailed);
    return;
  }
  // Only a file of exactly kUserTableSize bytes is accepted. A wrong size gives the general import
  // warning, and any other read error gives the users warning.
  auto table = read_fixed_size_file(*path, kUserTableSize);
  if (!table) {
    fx.dialogs.show_warning(table.error() == FixedFileError::WrongSize ? kImportFailed
                                                                       : kReadFailed);
    return;
  }
  apply_users_file(app.memory_image, table.value());
  // Set only after the table has been applied. A dump or an opened backup clears it again.
  app.image_from_file = true;
}

void choose_setting(App& app, std::size_t index, const std::string& option) {
  // Only the four settings with a choice list live at offsets 0-3; any other index would
  // write over the PIN or the user table.
  if (index >= kSettingLabels.size()) return;
  // An option that is not in the list, or an index with no list, writes position 0. For example,
  // with the list {"A", "B", "C"}, "C" writes byte 2 and "X" writes byte 0.
  std::size_t position = 0;
  if (index < app.option_lists.size()) {
    const auto& list = app.option_lists[index];
    const auto it = std::find(list.begin(), list.end(), option);
    if (it != list.end()) position = static_cast<std::size_t>(it - list.begin());
  }
  // Keeps an image that is too short, such as an empty one before any dump, from being indexed.
  if (index < app.memory_image.size()) app.memory_image[index] = static_cast<Byte>(position);
}

void edit_admin_pin(App& app, const std::string& text) {
  // The field shows what set_admin_pin returns, which replaces the typed text.
  app.admin_pin_text = set_admin_pin(app.memory_image, text);
}

void export_settings(App& app, Effects& fx) {
  const Bytes block = settings_file(app.memory_image);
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
  // A wrong size is reported as a bad or damaged settings file, and any other error as a failed
  // import.
  auto block = read_fixed_size_file(*path, kSettingsSize);
  if (!block) {
    fx.dialogs.show_warning(block.error() == FixedFileError::WrongSize ? kBadFile : kReadFailed);
    return;
  }
  apply_settings_file(app.memory_image, block.value());
  app.image_from_file = true;
  // The PIN field shows what the next upload writes.
  app.admin_pin_text = admin_pin_from_image(app.memory_image);
}

void export_journal(App& app, Effects& fx) {
  const auto entries = journal_entries(app.memory_image);
  // Unlike the cards and settings names, this name has no device text and does not go through
  // safe_file_name.
  const std::string name = "journal_" + format_time(fx.local_time(), kFileTimePattern) + ".csv";
  const auto path = fx.dialogs.save_file("Сохранение журнала событий", name, std::nullopt);
  // The trace gets the chosen path as Some("path"), or None when the chooser was cancelled, with
  // no newline after it.
  fx.trace << (path ? "Some(" + quoted(*path) + ")" : std::string("None"));
  if (!path) return;
  if (!write_file_atomically(*path, journal_csv(entries), FileAccess::Default)) {
    fx.dialogs.show_warning(kSaveFailedWarning);
  }
}

}  // namespace velt::kvl

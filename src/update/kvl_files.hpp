// The handle screen's edits of the memory image and its file buttons: users, settings and
// journal exported and imported with the window's file choosers and warnings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/journal.hpp"
#include "utils/kv_l/settings.hpp"

namespace velt::kvl {

inline constexpr const char* kSaveFailedWarning = "Не удалось сохранить файл";

// prefix + device text + "_" + local time + extension, made a name every file system accepts
// (characters a file name cannot hold become "_"), for example
// cards_Office_2025-03-21_14-05-09.velt.
std::string proposed_device_file_name(const std::string& prefix,
                                      const std::optional<std::string>& device_text, Effects& fx,
                                      const std::string& extension);

// False, with the image unchanged, when the row is outside the table or the text does not
// encode.
bool edit_card(App& app, std::size_t row, bool is_uid, const std::string& text);
void export_cards(App& app, Effects& fx);
void import_cards(App& app, Effects& fx);

void choose_setting(App& app, std::size_t index, const std::string& option);
void edit_admin_pin(App& app, const std::string& text);
void export_settings(App& app, Effects& fx);
void import_settings(App& app, Effects& fx);

void export_journal(App& app, Effects& fx);

}  // namespace velt::kvl

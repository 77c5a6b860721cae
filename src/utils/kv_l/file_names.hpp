// What the KV-L exports have in common: the proposed file names and the failed-save warning.
#pragma once

#include <optional>
#include <string>

#include "update/effects.hpp"
#include "utils/files.hpp"

namespace velt::kvl {

inline constexpr const char* kSaveFailedWarning = "Не удалось сохранить файл";

// prefix + device text + "_" + local time + extension, made a name every file system accepts
// (characters a file name cannot hold become "_"), for example
// cards_Office_2025-03-21_14-05-09.velt.
inline std::string proposed_device_file_name(const std::string& prefix,
                                             const std::optional<std::string>& device_text,
                                             Effects& fx, const std::string& extension) {
  return safe_file_name(prefix + device_text.value_or("") + "_" +
                        format_time(fx.local_time(), kFileTimePattern) + extension);
}

}  // namespace velt::kvl

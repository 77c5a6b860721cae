// The checks of the files a run reads and writes, made before any device is touched, with
// their reasons in Russian (a system's reason after them, as the system gives it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace velt::cli {

inline constexpr const char* kNoSuchFile = "нет такого файла";
inline constexpr const char* kIsFolder = "это папка";

// "файл больше 1048576 байт"
std::string too_large_text(std::uintmax_t max_size);

// Reads an input file of at most `max_size` bytes; the error is the reason ("нет такого файла",
// "это папка", "файл больше N байт", or the system's).
Result<Bytes, std::string> read_input_file(const std::string& path, std::uintmax_t max_size);

// Why a file cannot be written at `path`, or none: the path is a folder, its folder is missing
// or not a folder, or nothing may be created in it (a file is created there and removed again).
std::optional<std::string> output_problem(const std::string& path);

// The reason of a failed write as the file writer gives it, without the name of the temporary
// file it used: the system's text after the last ": ".
std::string write_failure_reason(const std::string& error);

// The profile reader's reason in Russian: "cell 1: \"aid\": expected a string" becomes
// "ячейка 2: «aid»: нужна строка". Names of fields stay as the file spells them.
std::string profile_error_text(const std::string& reason);

}  // namespace velt::cli

// Whole-file reading and writing with UTF-8 paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace velt {

std::filesystem::path path_from_utf8(const std::string& utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Writes to a temporary file beside the target, then renames it over the target, so a failed
// write never leaves half a file where a good one stood.
Status<std::string> write_file_atomically(const std::string& path_utf8, ByteView bytes);
Status<std::string> write_file_atomically(const std::string& path_utf8, const std::string& text);

// The file's size without reading it; none when it cannot be examined.
std::optional<std::uintmax_t> file_size(const std::string& path_utf8);
// Reads the whole file, refusing files larger than `max_size`.
Result<Bytes, std::string> read_file(const std::string& path_utf8, std::uintmax_t max_size);

// Why a file of one fixed size could not be taken.
enum class FixedFileError { Unreadable, WrongSize };
// Reads a file that must hold exactly `size` bytes. The size is looked at first, so a wrong
// (possibly huge) file is never read, and again after reading, since the file may have
// changed between the two looks.
Result<Bytes, FixedFileError> read_fixed_size_file(const std::string& path_utf8,
                                                   std::uintmax_t size);
// Replaces the characters file systems refuse in a name (\ / : * ? " < > | and control
// characters) with "_".
std::string safe_file_name(const std::string& name);

}  // namespace velt

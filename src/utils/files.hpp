// Whole-file reading and writing with UTF-8 paths, and the rules for proposed file names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace velt {

std::filesystem::path path_from_utf8(const std::string& utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Who may read a written file. Files that carry PINs or keys are owner-only: mode 0600 on
// POSIX, whether the file is new or replaces another. Everything else gets the system's
// defaults; Windows keeps its default permissions for both.
enum class FileAccess { Default, OwnerOnly };

// Writes to a temporary file beside the target, then renames it over the target, so a failed
// write never leaves half a file where a good one stood. The temporary file is always created
// new: a name that already exists (a file, or a link planted there) is never opened, another
// name is tried instead.
Status<std::string> write_file_atomically(const std::string& path_utf8, ByteView bytes,
                                          FileAccess access);
Status<std::string> write_file_atomically(const std::string& path_utf8, const std::string& text,
                                          FileAccess access);

// The random part of temporary names: the program draws from the system's random source; a
// test may give a fixed sequence to know in advance which names will be tried.
using RandomSource = std::function<std::uint32_t()>;
Status<std::string> write_file_atomically(const std::string& path_utf8, ByteView bytes,
                                          FileAccess access, const RandomSource& random);

// The temporary file's name for a target file name: the target's name, ".tmp" and six digits
// of `random`. It never exceeds the 255-byte limit of a file name: a long target name is cut
// at a character boundary, the digits are always whole.
inline constexpr std::size_t kMaxFileNameBytes = 255;
std::string temporary_file_name(const std::string& target_name_utf8, std::uint32_t random);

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

// Makes a complete file name one that every file system accepts: the characters file systems
// refuse (\ / : * ? " < > | and control characters) become "_", and a name Windows keeps for
// a device (CON, PRN, AUX, NUL, COM1–COM9, LPT1–LPT9, with or without an extension, in any
// letter case) gets a leading "_".
std::string safe_file_name(const std::string& name);

// The name as Windows compares file names: ASCII and Russian letters lowered, everything else
// as it stands.
std::string folded_file_name(const std::string& name);

// The names made distinct for writing into one folder, compared without regard to letter
// case: a second "a.json" becomes "a (2).json", a third "a (3).json".
std::vector<std::string> distinct_file_names(const std::vector<std::string>& names);

// Those of `names` that already exist in `folder` (a dangling link counts), in their order.
std::vector<std::string> names_present(const std::string& folder_utf8,
                                       const std::vector<std::string>& names);

}  // namespace velt

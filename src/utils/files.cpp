/*
 * Reads and writes whole files through UTF-8 paths, and shapes proposed file names. Every write
 * goes through write_whole. It creates a randomly named temporary beside the target with an
 * exclusive create, then writes, flushes and closes it, and renames it over the target; the
 * temporary is removed on any failure after its creation. Reads check the size through file_size
 * before any byte is read. The name helpers replace refused characters, prefix Windows device
 * names, and fold ASCII and Cyrillic capitals as Windows compares names. Clashing names get
 * numbers.
 */
#include "utils/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velt {

// The bytes go through a u8string, so the path is built as UTF-8 whatever the platform's narrow
// encoding is.
std::filesystem::path path_from_utf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The reverse of path_from_utf8: the path's UTF-8 form is copied byte for byte into a std::string.
std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

namespace {

// ---- The platform's file calls ----------------------------------------------------------------
// A new file is created exclusively: the call fails with EEXIST when anything stands at that
// name, a symbolic link included, so nothing planted there is ever opened or followed.
namespace native {

#ifdef _WIN32

// _O_EXCL with _O_CREAT fails when the name already exists. _O_NOINHERIT keeps the handle out of
// child processes.
int create_new(const std::filesystem::path& path, FileAccess) {
  // Windows keeps its default permissions for private files too.
  return _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

long write_some(int fd, const char* data, std::size_t size) {
  // _write takes an unsigned count, so each call writes at most 1 GiB. The caller's loop carries
  // on with the rest.
  constexpr std::size_t kChunk = 1u << 30;
  return _write(fd, data, static_cast<unsigned>(std::min(size, kChunk)));
}

bool flush_to_disk(int fd) {
  return _commit(fd) == 0;
}

int close_file(int fd) {
  return _close(fd);
}

#else

// 0600 for owner-only files; 0666 is still narrowed by the process umask. O_NOFOLLOW refuses a
// link at the final name, and the open is retried when a signal interrupts it.
int create_new(const std::filesystem::path& path, FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

long write_some(int fd, const char* data, std::size_t size) {
  return static_cast<long>(::write(fd, data, size));
}

bool flush_to_disk(int fd) {
  // fsync puts the data on disk before the rename makes the file visible under the target name.
  return ::fsync(fd) == 0;
}

int close_file(int fd) {
  return ::close(fd);
}

#endif

}  // namespace native

// Produces messages such as "cannot write <path>: " followed by the system's text for that errno
// value.
std::string error_text(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path_to_utf8(path) + ": " + std::generic_category().message(error);
}

// Writes everything to a file created just now, then closes it. False with the reason in
// `error` on any failure; the file is closed in every case.
bool write_all_and_close(int fd, const char* data, std::size_t size, int& error) {
  error = 0;
  // A short write advances data by n and loops for the rest. EINTR repeats the same call; any
  // other error stops the loop with errno kept.
  while (size > 0) {
    const long n = native::write_some(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  // The file is flushed only when every byte was written. close runs in every case. A close
  // failure is reported only when nothing failed before it, so the first error is the one kept.
  if (error == 0 && !native::flush_to_disk(fd)) error = errno;
  if (native::close_file(fd) != 0 && error == 0) error = errno;
  return error == 0;
}

std::uint32_t system_random() {
  // One random_device per thread, so threads never draw from a shared one.
  static thread_local std::random_device device;
  return device();
}

// Names tried before giving up: a clash needs someone to have taken the name already, so
// another random name almost always succeeds at once.
constexpr int kTemporaryNameAttempts = 100;

Status<std::string> write_whole(const std::string& path_utf8, const char* data, std::size_t size,
                                FileAccess access, const RandomSource& random) {
  const std::filesystem::path target = path_from_utf8(path_utf8);
  const std::string target_name = path_to_utf8(target.filename());
  // A path ending in a separator has an empty file name, so there is nothing to build a temporary
  // name from.
  if (target_name.empty()) return fail("no file name in " + path_utf8);

  std::filesystem::path temp;
  int fd = -1;
  // Each clash (EEXIST, or ELOOP for a link) draws a new random suffix, and any other create error
  // ends the write at once. After kTemporaryNameAttempts clashes fd is still -1, and the write
  // gives up below.
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    temp = target;
    // The temporary goes in the target's own folder, so the rename moves it within one directory.
    temp.replace_filename(path_from_utf8(temporary_file_name(target_name, random())));
    fd = native::create_new(temp, access);
    // Something stands at that name (ELOOP: a link, on systems that say so): try another.
    if (fd < 0 && errno != EEXIST && errno != ELOOP)
      return fail(error_text("cannot create", temp, errno));
  }
  if (fd < 0) return fail("cannot create a temporary file beside " + path_utf8);

  int error = 0;
  // A half-written temporary is removed. A failure to remove it is ignored, because the write
  // error is the one reported.
  if (!write_all_and_close(fd, data, size, error)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(error_text("cannot write", temp, error));
  }
  std::error_code ec;
  // The rename replaces an existing target in one step. If it fails, the temporary is removed and
  // the file system's message is returned.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(ec.message());
  }
  return Ok{};
}

bool is_continuation_byte(char c) {
  // UTF-8 continuation bytes have the form 10xxxxxx.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// CON, NUL, COM1, LPT9 (and COM¹ to LPT³, which Windows also keeps), ASCII letters in any case.
bool is_device_name(std::string_view stem) {
  // Only ASCII letters are raised, so the match ignores ASCII case only.
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  // After COM or LPT, exactly one digit 1–9 or one of the three listed superscript forms must
  // follow. COM0, COM10 and a bare COM are not device names here.
  const std::string_view number = std::string_view(upper).substr(3);
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2",
                                                                    "\xC2\xB3"};
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
         std::find(kSuperscripts.begin(), kSuperscripts.end(), number) != kSuperscripts.end();
}

}  // namespace

Status<std::string> write_file_atomically(const std::string& path_utf8, ByteView bytes,
                                          FileAccess access, const RandomSource& random) {
  return write_whole(path_utf8, reinterpret_cast<const char*>(bytes.data()), bytes.size(), access,
                     random);
}

Status<std::string> write_file_atomically(const std::string& path_utf8, ByteView bytes,
                                          FileAccess access) {
  // Without a source, the system's random device names the temporary.
  return write_file_atomically(path_utf8, bytes, access, system_random);
}

Status<std::string> write_file_atomically(const std::string& path_utf8, const std::string& text,
                                          FileAccess access) {
  // Text is written as its raw bytes, through the same path as the byte overloads.
  return write_whole(path_utf8, text.data(), text.size(), access, system_random);
}

// The modulo keeps at most six digits. Example: random 42 gives ".tmp000042", ten bytes, so at
// most 245 bytes of the target name are kept. When the cut falls inside a multi-byte character,
// keep backs up to that character's lead byte, so the character is dropped whole.
std::string temporary_file_name(const std::string& target_name_utf8, std::uint32_t random) {
  std::string digits = std::to_string(random % 1000000);
  const std::string suffix = ".tmp" + std::string(6 - digits.size(), '0') + digits;
  std::size_t keep = std::min(target_name_utf8.size(), kMaxFileNameBytes - suffix.size());
  while (keep > 0 && keep < target_name_utf8.size() &&
         is_continuation_byte(target_name_utf8[keep])) {
    --keep;
  }
  return target_name_utf8.substr(0, keep) + suffix;
}

std::optional<std::uintmax_t> file_size(const std::string& path_utf8) {
  std::error_code ec;
  const auto path = path_from_utf8(path_utf8);
  // Only regular files count; a folder, a missing path or any error gives none. is_regular_file
  // follows a link to its target.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

Result<Bytes, std::string> read_file(const std::string& path_utf8, std::uintmax_t max_size) {
  const auto size = file_size(path_utf8);
  if (!size) return fail(std::string("cannot examine file"));
  // The size is checked before allocating, so a file that is too large is refused unread. If the
  // file shrank since, gcount falls short and the read fails.
  if (*size > max_size) return fail(std::string("file too large"));
  std::ifstream in(path_from_utf8(path_utf8), std::ios::binary);
  if (!in) return fail(std::string("cannot open file"));
  Bytes out(static_cast<std::size_t>(*size));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (in.gcount() != static_cast<std::streamsize>(out.size())) {
    return fail(std::string("cannot read file"));
  }
  return out;
}

Result<Bytes, FixedFileError> read_fixed_size_file(const std::string& path_utf8,
                                                   std::uintmax_t size) {
  const auto found = file_size(path_utf8);
  if (!found) return fail(FixedFileError::Unreadable);
  if (*found != size) return fail(FixedFileError::WrongSize);
  // The exact size is passed as the limit, so read_file refuses a file that grew after the first
  // look.
  auto bytes = read_file(path_utf8, size);
  if (!bytes) return fail(FixedFileError::Unreadable);
  if (bytes->size() != size) return fail(FixedFileError::WrongSize);
  return std::move(bytes.value());
}

std::string safe_file_name(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 1);
  // Bytes from 0x80 up pass untouched, so UTF-8 characters survive. Only ASCII controls, DEL and
  // the listed punctuation become '_'.
  for (unsigned char c : name) {
    const bool refused = c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' ||
                         c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
    out += refused ? '_' : static_cast<char>(c);
  }
  // Windows takes the part before the first dot, trailing spaces dropped, for the device.
  std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  // Example: "aux .json" has the stem "aux " and then "aux", so it becomes "_aux .json". A name
  // without a dot is its own stem.
  if (is_device_name(stem)) out.insert(out.begin(), '_');
  return out;
}

std::string folded_file_name(const std::string& name) {
  std::string out = name;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The bytes are read as unsigned, so the comparisons with 0xD0 and up hold where char is
    // signed.
    auto& c = reinterpret_cast<unsigned char&>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c - 'A' + 'a');
    } else if (c == 0xD0 && i + 1 < out.size()) {
      // U+0400–U+042F (Ѐ–Я, Ё included) in UTF-8 is D0 80–D0 AF.
      auto& next = reinterpret_cast<unsigned char&>(out[i + 1]);
      if (next >= 0x80 && next <= 0x8F) {  // Ѐ–Џ to ѐ–џ: D1 90–D1 9F
        c = 0xD1;
        next = static_cast<unsigned char>(next + 0x10);
      } else if (next >= 0x90 && next <= 0x9F) {  // А–П to а–п: D0 B0–D0 BF
        next = static_cast<unsigned char>(next + 0x20);
      } else if (next >= 0xA0 && next <= 0xAF) {  // Р–Я to р–я: D1 80–D1 8F
        // Example: Я is D0 AF, and AF - 20 gives D1 8F, which is я.
        c = 0xD1;
        next = static_cast<unsigned char>(next - 0x20);
      }
      // The second byte is already handled, so it is skipped. A lone D0 at the end fails the i + 1
      // check and stays as it is.
      ++i;
    }
  }
  return out;
}

// Names are compared folded but kept as given, and the first of a clashing set keeps its name.
// Example: "A.json", "a.json", "a.JSON" become "A.json", "a (2).json", "a (3).JSON". A number is
// chosen only among the names already taken, so a later given name can still clash and get a
// number of its own.
std::vector<std::string> distinct_file_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  std::unordered_set<std::string> taken;
  for (const std::string& name : names) {
    std::string candidate = name;
    if (taken.contains(folded_file_name(candidate))) {
      // The number goes before the extension; a leading dot starts no extension.
      const std::size_t dot = name.rfind('.');
      // Example: ".hidden" has its dot at 0, so the whole name is the stem and a repeat becomes
      // ".hidden (2)".
      const bool has_extension = dot != std::string::npos && dot > 0;
      const std::string stem = has_extension ? name.substr(0, dot) : name;
      const std::string extension = has_extension ? name.substr(dot) : std::string();
      for (std::size_t n = 2; taken.contains(folded_file_name(candidate)); ++n) {
        candidate = stem + " (" + std::to_string(n) + ")" + extension;
      }
    }
    taken.insert(folded_file_name(candidate));
    out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<std::string> names_present(const std::string& folder_utf8,
                                       const std::vector<std::string>& names) {
  const std::filesystem::path folder = path_from_utf8(folder_utf8);
  std::vector<std::string> present;
  for (const std::string& name : names) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present. A name whose
    // status gives an error is left out.
    const auto status = std::filesystem::symlink_status(folder / path_from_utf8(name), ec);
    if (!ec && std::filesystem::exists(status)) present.push_back(name);
  }
  return present;
}

}  // namespace velt

#include "utils/files.hpp"

#include <fstream>
#include <random>
#include <system_error>
#include <utility>

namespace velt {

std::filesystem::path path_from_utf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

namespace {

Status<std::string> write_whole(const std::string& path_utf8, const char* data, std::size_t size) {
  const std::filesystem::path target = path_from_utf8(path_utf8);
  std::filesystem::path temp = target;
  std::random_device rd;
  temp += ".tmp" + std::to_string(rd() % 1000000);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::string("cannot create ") + path_to_utf8(temp));
    out.write(data, static_cast<std::streamsize>(size));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return fail(std::string("cannot write ") + path_to_utf8(temp));
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(ec.message());
  }
  return Ok{};
}

}  // namespace

Status<std::string> write_file_atomically(const std::string& path_utf8, ByteView bytes) {
  return write_whole(path_utf8, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Status<std::string> write_file_atomically(const std::string& path_utf8, const std::string& text) {
  return write_whole(path_utf8, text.data(), text.size());
}

std::optional<std::uintmax_t> file_size(const std::string& path_utf8) {
  std::error_code ec;
  const auto path = path_from_utf8(path_utf8);
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

Result<Bytes, std::string> read_file(const std::string& path_utf8, std::uintmax_t max_size) {
  const auto size = file_size(path_utf8);
  if (!size) return fail(std::string("cannot examine file"));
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

std::string safe_file_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool refused = c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' ||
                         c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
    out += refused ? '_' : static_cast<char>(c);
  }
  return out;
}

Result<Bytes, FixedFileError> read_fixed_size_file(const std::string& path_utf8,
                                                   std::uintmax_t size) {
  const auto found = file_size(path_utf8);
  if (!found) return fail(FixedFileError::Unreadable);
  if (*found != size) return fail(FixedFileError::WrongSize);
  auto bytes = read_file(path_utf8, size);
  if (!bytes) return fail(FixedFileError::Unreadable);
  if (bytes->size() != size) return fail(FixedFileError::WrongSize);
  return std::move(bytes.value());
}

}  // namespace velt

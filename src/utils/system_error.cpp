/*
 * Turns an operating-system error code into that system's own message as UTF-8 without trailing
 * line feeds, carriage returns or spaces; on Windows the wide message is converted, with "error
 * <code>" when no text comes.
 */
#include "utils/system_error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

namespace velt {
namespace {

std::string without_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

#ifdef _WIN32

std::string utf8_of(const wchar_t* wide, int length) {
  // The first call has no output buffer and only measures the UTF-8 size; the second fills a
  // string of exactly that size.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), size, nullptr, nullptr);
  return out;
}

#endif

}  // namespace

std::string system_error_text(unsigned long code) {
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = utf8_of(buffer, static_cast<int>(length));
  // FormatMessageW allocated the buffer, so it is freed here even when the conversion gave
  // nothing.
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "error " + std::to_string(code);
  return without_line_end(std::move(text));
#else
  // glibc and the BSDs give the text in the locale's encoding, which is UTF-8 on the systems
  // the program supports.
  return without_line_end(std::strerror(static_cast<int>(code)));
#endif
}

}  // namespace velt

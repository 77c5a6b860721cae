#include "utils/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velt {
namespace {

// Well-formed UTF-8 as far as the tests need: no stray continuation bytes, no bytes that never
// occur, no truncated sequences.
bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (lead < 0x80) {
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

#ifdef _WIN32
bool has_cyrillic(const std::string& text) {
  // U+0400..U+04FF are D0 80 .. D3 BF in UTF-8.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xD0 && c <= 0xD3) return true;
  }
  return false;
}

const unsigned long kCodes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE,
                                ERROR_OPERATION_ABORTED, ERROR_BAD_COMMAND};
#else
const unsigned long kCodes[] = {ENOENT, EACCES, EIO, EBUSY};
#endif

TEST(SystemErrorText, Utf8OnOneLine) {
  for (unsigned long code : kCodes) {
    SCOPED_TRACE(code);
    const std::string text = system_error_text(code);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(is_utf8(text)) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.back(), '\r');
    EXPECT_NE(text.back(), ' ');
  }
}

#ifdef _WIN32
// The run under a Russian Windows locale says which ANSI code page it expects; the system's
// texts are then Russian, and they must still reach the program as UTF-8.
TEST(SystemErrorText, RussianTextsUnderCodePage1251) {
  const char* expected = std::getenv("VELT_EXPECT_ANSI_CODE_PAGE");
  if (expected == nullptr) GTEST_SKIP() << "no code page asked for";
  ASSERT_EQ(GetACP(), static_cast<unsigned>(std::atoi(expected)));
  if (GetACP() != 1251) return;
  const std::string text = system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(has_cyrillic(text)) << text;
  EXPECT_TRUE(is_utf8(text)) << text;
}
#endif

}  // namespace
}  // namespace velt

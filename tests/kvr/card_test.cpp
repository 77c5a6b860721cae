// The card read's reply: the identifier in it, and its text.
#include "utils/kv_r/card.hpp"

#include <gtest/gtest.h>

namespace velt::kvr {
namespace {

// card_uid keeps the bytes between a four-byte head (0xFD, 0x03, a length, a status) and two
// trailing bytes, and only when the length byte counts exactly what follows it: 0x0A is the
// status, 7 UID bytes and 2 trailing bytes. A count that is short, long or leaves no UID gives an
// empty result.
TEST(CardUid, TheDataBetweenHeaderAndCrc) {
  struct Case {
    const char* what;
    Bytes reply;
    Bytes uid;
  };
  const Case cases[] = {
      {"seven-byte card",
       {0xFD, 0x03, 0x0A, 0x00, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x11, 0x22},
       {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
      {"one byte", {0xFD, 0x03, 0x04, 0x00, 0x7E, 0x11, 0x22}, Bytes{0x7E}},
      {"no answer", {}, Bytes{}},
      {"no card: status only", {0xFD, 0x03, 0x03, 0x00, 0x11, 0x22}, Bytes{}},
      {"cut short", {0xFD, 0x03, 0x0A, 0x00, 0x04, 0xA1, 0xB2}, Bytes{}},
      {"header only", {0xFD, 0x03, 0x06}, Bytes{}},
      {"late bytes after it", {0xFD, 0x03, 0x04, 0x00, 0x7E, 0x11, 0x22, 0x01}, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(card_uid(c.reply), c.uid);
  }
}

// Two upper-case hex digits per byte, with leading zeros kept.
TEST(CardUid, UpperCaseHexWithoutSeparators) {
  EXPECT_EQ(uid_text(Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}), "04A1B2C3D4E5F6");
  EXPECT_EQ(uid_text(Bytes{0x00, 0x0f}), "000F");
  EXPECT_EQ(uid_text(Bytes{}), "");
}

}  // namespace
}  // namespace velt::kvr

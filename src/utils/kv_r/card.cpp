/*
 * Reads a card through one reader exchange and takes the card identifier out of the reply,
 * checking the reply's length byte first.
 */
#include "utils/kv_r/card.hpp"

#include "utils/kv_r/frame.hpp"

namespace velt::kvr {
namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kCrcSize = 2;

}  // namespace

Result<Bytes, TransportError> read_card(Link& link, std::ostream& trace) {
  auto reply = reader_request(link, trace, CMD_READ_CARD, {});
  if (!reply) return reply;
  trace << "CARD DATA: " << hex2_list(reply.value()) << "\n";
  return reply;
}

Bytes card_uid(ByteView reply) {
  // Four header bytes and two CRC bytes leave nothing for an identifier in a reply of six bytes or
  // fewer.
  if (reply.size() <= kHeaderSize + kCrcSize) return {};
  // The length byte counts the bytes after it: status, data and CRC.
  if (reply[2] != reply.size() - 3) return {};
  // Example: a 10-byte reply with length byte 7 yields bytes 4-7 as a four-byte identifier.
  return Bytes(reply.begin() + kHeaderSize, reply.end() - kCrcSize);
}

std::string uid_text(ByteView uid) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(uid.size() * 2);
  for (Byte b : uid) {
    // High nibble first, so 0x0A becomes "0A".
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace velt::kvr

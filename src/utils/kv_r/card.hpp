// The reader's card read: one exchange, and the card identifier in its reply.
#pragma once

#include <ostream>
#include <string>

#include "utils/result.hpp"
#include "utils/serial.hpp"

namespace velt::kvr {

// Sends CMD_READ_CARD and prints "CARD DATA: [..]" with the whole reply. Fails only on a port
// error; the line is then not printed.
Result<Bytes, TransportError> read_card(Link& link, std::ostream& trace);

// The card identifier of a read reply: the data after the four header bytes, without the two
// CRC bytes at the end. Empty when no card lay on the reader, the reader did not answer, or
// the reply's length byte does not match what arrived (a reply cut short or run into).
Bytes card_uid(ByteView reply);

// Upper-case hexadecimal digits without separators: 04A1B2C3D4E5F6.
std::string uid_text(ByteView uid);

}  // namespace velt::kvr

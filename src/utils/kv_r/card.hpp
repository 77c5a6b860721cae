// The reader's card read: one exchange, and the card identifier in its reply.
#pragma once

#include <ostream>

#include "utils/result.hpp"
#include "utils/serial.hpp"

namespace velt::kvr {

// Sends CMD_READ_CARD and prints "CARD DATA: [..]" with the whole reply. Fails only on a port
// error; the line is then not printed.
Result<Bytes, TransportError> read_card(Link& link, std::ostream& trace);

// The card identifier of a read reply: the data after the four header bytes, without the two
// CRC bytes at the end. Empty when no card lay on the reader or the reader did not answer.
Bytes card_uid(ByteView reply);

}  // namespace velt::kvr

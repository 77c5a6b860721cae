/*
 * Builds KV-R request frames with their CRC_A, decides which reply frames count, and runs one
 * exchange over a Link while tracing both directions. reader_request and reader_exchange differ
 * only in the FramedReply rule they hand to Link::transact: any sound frame, or only the sound
 * frame that answers the command with kReplyOk and the expected data size.
 */
#include "utils/kv_r/frame.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "utils/port_error.hpp"

namespace velt::kvr {
namespace {

// Payload bytes start after the start byte, the command and the length byte.
constexpr std::size_t kPayloadOffset = 3;
constexpr const char* kSeparator = "------------------------------";

// The frame as [FD, 01, ...] with the listed payload bytes hidden as "**".
std::string traced_frame(ByteView frame, Byte command, std::size_t payload_size,
                         const std::vector<std::size_t>& secret_payload_bytes) {
  // Indexes are frame positions, and only those inside the payload can be hidden, so the header
  // and the two CRC bytes always print. Example: a Classic key starting at payload index 12 shows
  // as ** from frame byte 15 on.
  auto hidden = [&](std::size_t index) {
    if (index < kPayloadOffset || index >= kPayloadOffset + payload_size) return false;
    if (command == CMD_SET_KEY) return true;
    const std::size_t payload_index = index - kPayloadOffset;
    return std::find(secret_payload_bytes.begin(), secret_payload_bytes.end(), payload_index) !=
           secret_payload_bytes.end();
  };
  std::string out = "[";
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i != 0) out += ", ";
    if (hidden(i)) {
      out += "**";
    } else {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02X", frame[i]);
      out += buf;
    }
  }
  out += "]";
  return out;
}

}  // namespace

std::uint16_t crc_a(ByteView bytes) {
  std::uint16_t crc = 0x6363;
  // Each byte is folded into the low byte of the running value and then spread across the register
  // by shifts, keeping 16 bits.
  for (Byte b : bytes) {
    Byte c = static_cast<Byte>(b ^ static_cast<Byte>(crc & 0xFF));
    c = static_cast<Byte>(c ^ static_cast<Byte>(c << 4));
    crc = static_cast<std::uint16_t>((crc >> 8) ^ (c << 8) ^ (c << 3) ^ (c >> 4));
  }
  return crc;
}

Bytes build_frame(Byte command, ByteView payload) {
  Bytes frame;
  frame.reserve(payload.size() + 5);
  frame.push_back(kFrameStart);
  frame.push_back(command);
  // The length byte counts the payload plus the two CRC bytes, kept to 8 bits: a clear request has
  // one payload byte, so it is FD 04 03 A5 and the CRC, six bytes in all.
  frame.push_back(static_cast<Byte>((payload.size() + 2) & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The CRC covers start byte, command, length and payload, and is appended low byte first.
  const std::uint16_t crc = crc_a(frame);
  frame.push_back(static_cast<Byte>(crc & 0xFF));
  frame.push_back(static_cast<Byte>(crc >> 8));
  return frame;
}

bool frame_is_sound(ByteView frame) {
  // A frame is 3 header bytes plus the count in its length byte, so the smallest sound frame is 5
  // bytes with length 2 and no payload.
  if (frame.size() < 5 || frame[0] != kFrameStart || frame.size() != 3u + frame[2]) return false;
  const std::uint16_t crc = crc_a(frame.first(frame.size() - 2));
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

const FramedReply& reply_frame() {
  // Built once and shared; this rule only asks that a frame be sound.
  static const FramedReply rule{kFrameStart, frame_is_sound};
  return rule;
}

bool answers(ByteView reply, Byte command, std::size_t data_size) {
  // Six bytes beyond the data: start, command, length, status and two CRC bytes. A status answer
  // with data_size 1 is 7 bytes: FD 01 04 00, the flag, the CRC.
  return reply.size() == data_size + 6 && frame_is_sound(reply) && reply[1] == command &&
         reply[3] == kReplyOk;
}

std::optional<bool> cell_status_flag(ByteView reply) {
  if (!answers(reply, CMD_CELL_STATUS, 1)) return std::nullopt;
  // Byte 4 is the first data byte; any non-zero value reads as in use.
  return reply[4] != 0;
}

std::string reader_failure_text(const TransportError& error) {
  switch (error.fault) {
    case LineFault::NeverQuiet:
      return kNoisyLineText;
    case LineFault::OverlongReply:
      return kReaderFloodText;
    case LineFault::Port:
      break;
  }
  return port_error_text(error);
}

namespace {

Result<Bytes, TransportError> framed_exchange(Link& link, std::ostream& trace, Byte command,
                                              ByteView payload,
                                              const std::vector<std::size_t>& secret_payload_bytes,
                                              const FramedReply& rule) {
  const Bytes frame = build_frame(command, payload);
  trace << "sent: " << traced_frame(frame, command, payload.size(), secret_payload_bytes) << "\n";
  auto reply = link.transact(frame, rule);
  // A transport error returns at once, with neither the recv line nor the separator traced; a
  // successful reply, even an empty one, gets both.
  if (!reply) return reply;
  trace << "recv: " << hex2_list(reply.value()) << "\n";
  trace << kSeparator << "\n";
  return reply;
}

}  // namespace

Result<Bytes, TransportError> reader_request(Link& link, std::ostream& trace, Byte command,
                                             ByteView payload,
                                             const std::vector<std::size_t>& secret_payload_bytes) {
  return framed_exchange(link, trace, command, payload, secret_payload_bytes, reply_frame());
}

Result<Bytes, TransportError> reader_exchange(
    Link& link, std::ostream& trace, Byte command, ByteView payload, std::size_t data_size,
    const std::vector<std::size_t>& secret_payload_bytes) {
  // command and data_size are copied into a rule that accepts only the frame answering this
  // request; Link::transact drops any other.
  const FramedReply rule{kFrameStart, [command, data_size](ByteView frame) {
                           return answers(frame, command, data_size);
                         }};
  return framed_exchange(link, trace, command, payload, secret_payload_bytes, rule);
}

}  // namespace velt::kvr

/*
 * Simulates the reader's side of the serial line. `receive` collects bytes and `complete_length`
 * cuts finished requests off the front of `pending_`. `answer` then checks a frame's CRC and
 * applies the fault knobs before `answer_frame` changes the reader state and builds the reply with
 * `frame` and `crc`. Requests in the KV-L layout are answered inside `answer` itself. `seen_`,
 * `written_since_status_` and `late_copy_` carry state from one request to the next, so the drop,
 * duplicate and flood faults can pick their target among later requests.
 */
#include "sim/kvr_device.hpp"

#include <algorithm>

#include "utils/kv_r/frame.hpp"

namespace velt::sim {
namespace {

constexpr std::size_t kHeader = 4;
constexpr Byte kIdentify = 0x11;
constexpr Byte kKeepAlive = 0x01;
constexpr Byte kReadText = 0x83;
constexpr Byte kWriteText = 0x82;

// KV-L layout requests followed by data bytes (set clock, write memory, write text).
bool carries_data(Byte command) {
  // The reader stores nothing for 00 and 02, but their data bytes must still be counted here so
  // they are consumed and not taken for the start of the next request.
  return command == 0x00 || command == 0x02 || command == kWriteText;
}

}  // namespace

KvRDevice::KvRDevice() {
  // The text record starts as 64 bytes of 0xFF, the same as the erased value used by `set_text`
  // for padding.
  text.fill(0xFF);
}

void KvRDevice::set_text(const std::string& value) {
  text.fill(0xFF);
  // At most 64 bytes are copied and the rest stays 0xFF: "AB" gives 41 42 followed by 62 bytes of
  // 0xFF.
  std::copy_n(value.begin(), std::min(value.size(), kTextSize), text.begin());
}

std::uint16_t KvRDevice::crc(ByteView bytes) {
  // The register starts at the 0x6363 preset, and each byte is folded in by shifts and XORs
  // without a lookup table.
  std::uint16_t value = 0x6363;
  for (Byte b : bytes) {
    Byte c = static_cast<Byte>(b ^ (value & 0xFF));
    c = static_cast<Byte>(c ^ (c << 4));
    value = static_cast<std::uint16_t>((value >> 8) ^ (c << 8) ^ (c << 3) ^ (c >> 4));
  }
  return value;
}

Bytes KvRDevice::frame(Byte command, ByteView body) {
  Bytes out;
  out.reserve(body.size() + 5);
  out.push_back(kvr::kFrameStart);
  out.push_back(command);
  // The length byte counts the body plus the two CRC bytes, so a status-only body of 1 byte gives
  // 03 and a 6-byte frame.
  out.push_back(static_cast<Byte>(body.size() + 2));
  out.insert(out.end(), body.begin(), body.end());
  // The CRC covers FD, the command, the length and the body, and it is appended low byte first.
  const std::uint16_t sum = crc(out);
  out.push_back(static_cast<Byte>(sum & 0xFF));
  out.push_back(static_cast<Byte>(sum >> 8));
  return out;
}

std::size_t KvRDevice::complete_length() const {
  if (pending_.empty()) return 0;
  if (pending_[0] == kvr::kFrameStart) {
    // The frame size is unknown until the length byte at index 2 has arrived.
    if (pending_.size() < 3) return 0;
    // A length below 2 cannot hold the CRC: the header alone is dropped.
    const std::size_t length = pending_[2] < 2 ? 3 : std::size_t{3} + pending_[2];
    return pending_.size() >= length ? length : 0;
  }
  if (pending_.size() < kHeader) return 0;
  // Only data-carrying commands use byte 3 as a data count. 02 00 10 05 needs 4 + 5 = 9 bytes,
  // while 11 00 00 40 is complete at 4 bytes.
  const std::size_t length = carries_data(pending_[0]) ? kHeader + pending_[3] : kHeader;
  return pending_.size() >= length ? length : 0;
}

Bytes KvRDevice::receive(ByteView bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  Bytes reply;
  // One call can complete several requests. Bytes of an unfinished one stay in `pending_` for the
  // next call, and a result of 0 ends the loop.
  while (std::size_t length = complete_length()) {
    const Bytes request(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    requests.push_back(request);
    const Bytes answered = answer(request);
    // A silenced request is still recorded and carried out; only its reply bytes are withheld.
    if (!silent) reply.insert(reply.end(), answered.begin(), answered.end());
  }
  return reply;
}

void KvRDevice::line_idle() {
  // A half-received request is discarded so the next byte is read as the start of a new one.
  pending_.clear();
}

Bytes KvRDevice::answer(ByteView request) {
  if (request[0] == kvr::kFrameStart) {
    // This catches the 3-byte header left by a length below 2. It gets no CRC check and is not
    // counted in `crc_errors` or `seen_`.
    if (request.size() < 5) return {};
    const ByteView covered = request.first(request.size() - 2);
    const std::uint16_t sum = crc(covered);
    if (request[request.size() - 2] != (sum & 0xFF) || request[request.size() - 1] != (sum >> 8)) {
      ++crc_errors;
      return {};
    }
    const Byte command = request[1];
    const ByteView payload = request.subspan(3, request.size() - 5);
    // The count, starting at 1, includes only frames with a good CRC, and dropped frames count
    // too.
    const std::size_t nth = ++seen_[command];
    // A write, carried out or not, makes the slot's next status request the one the faults
    // below aim at.
    if (command == kvr::CMD_WRITE_CELL && !payload.empty()) {
      // Bits 7–5 always give 0–7, so the index stays inside the array.
      written_since_status_[payload[0] >> 5] = true;
    }
    // With nth = 2 and times = 3, the 2nd, 3rd and 4th frames of the command are dropped.
    if (drop && drop->command == command && nth >= drop->nth && nth < drop->nth + drop->times) {
      // Not carried out: a copy of the reader takes the request and is thrown away.
      KvRDevice scratch = *this;
      scratch.drop.reset();
      Bytes reply = scratch.answer_frame(command, payload);
      return drop->acknowledged ? reply : Bytes{};
    }
    Bytes reply = answer_frame(command, payload);
    // `answer_frame` has already run, so the command takes effect and only its reply is lost.
    if (silent_command && *silent_command == command) return {};
    if (command != kvr::CMD_CELL_STATUS) return reply;

    // `kSlots` stands for "no slot" when a status request is malformed.
    const std::size_t slot = payload.size() == 1 && payload[0] < kSlots ? payload[0] : kSlots;
    const bool after_write = slot < kSlots && written_since_status_[slot];
    // Clearing the mark means only the first status request after a write is aimed at.
    if (slot < kSlots) written_since_status_[slot] = false;
    if (after_write && flood_status_of_slot == slot) {
      // A normal status reply is 7 bytes (FD, command, 04, status, flag, CRC, CRC). This body of 3
      // gives 8 bytes, so 40 copies make 320 bytes.
      const Bytes wrong = frame(command, Bytes{kStatusOk, 1, 0});
      reply.clear();
      for (std::size_t i = 0; i < flood_copies; ++i) {
        reply.insert(reply.end(), wrong.begin(), wrong.end());
      }
      return reply;
    }
    Bytes out = reply;
    // A copy held back from an earlier status reply goes out behind this reply. The current reply
    // is then kept if this status request is the aimed one.
    out.insert(out.end(), late_copy_.begin(), late_copy_.end());
    late_copy_.clear();
    if (after_write && duplicate_status_of_slot == slot) late_copy_ = reply;
    return out;
  }
  // `complete_length` only passes requests in this layout once they have at least 4 bytes.
  const Bytes header(request.begin(), request.begin() + kHeader);
  switch (request[0]) {
    case kIdentify: {
      Bytes reply = header;
      reply.insert(reply.end(), identification.begin(), identification.end());
      return reply;
    }
    case kReadText:
      return Bytes(text.begin(), text.end());
    case kWriteText: {
      const ByteView data = request.subspan(kHeader);
      std::fill(text.begin(), text.end(), Byte{0xFF});
      // The record is filled first, so shorter data leaves a tail of 0xFF and longer data is cut
      // at 64 bytes.
      std::copy_n(data.begin(), std::min(data.size(), kTextSize), text.begin());
      return header;
    }
    case kKeepAlive:
      return header;
    default:
      // The request is counted in `requests` but gets an empty reply.
      return {};
  }
}

Bytes KvRDevice::answer_frame(Byte command, ByteView payload) {
  auto reply = [command](Byte status, ByteView data = {}) {
    Bytes body{status};
    body.insert(body.end(), data.begin(), data.end());
    return frame(command, body);
  };
  switch (command) {
    case kvr::CMD_WRITE_CELL: {
      if (payload.empty()) return reply(kStatusRejected);
      // The whole payload is stored, including byte 0, which names the slot.
      const std::size_t slot = payload[0] >> 5;
      cells[slot] = Bytes(payload.begin(), payload.end());
      return reply(kStatusOk);
    }
    case kvr::CMD_CELL_STATUS: {
      // The rejection still carries one 0 data byte, so it is as long as a normal status reply.
      if (payload.size() != 1 || payload[0] >= kSlots) return reply(kStatusRejected, Bytes{0});
      const std::size_t slot = payload[0];
      bool flag = used(slot);
      if (fail_status_for_slot && *fail_status_for_slot == slot && fail_status_times > 0) {
        flag = false;
        // `SIZE_MAX` is never counted down, so the slot reports 0 for good.
        if (fail_status_times != SIZE_MAX) --fail_status_times;
      }
      return reply(kStatusOk, Bytes{static_cast<Byte>(flag ? 1 : 0)});
    }
    case kvr::CMD_READ_CARD:
      return reply(kStatusOk, card);
    case kvr::CMD_CLEAR_CELLS:
      if (payload.size() != 1 || payload[0] != kvr::kClearCellsConfirmation) {
        return reply(kStatusRejected);
      }
      for (auto& cell : cells) cell.reset();
      return reply(kStatusOk);
    case kvr::CMD_SET_125KHZ:
      if (payload.size() != 1) return reply(kStatusRejected);
      // Any value other than 1 turns the switch off.
      khz125_on = payload[0] == 1;
      return reply(kStatusOk);
    case kvr::CMD_READ_PORT:
      // Baud index and address land at reply bytes 8 and 9.
      return reply(kStatusOk, Bytes{0x00, 0x00, 0x00, 0x00, baud_index, address});
    case kvr::CMD_READ_SECURITY:
      return reply(kStatusOk, Bytes{static_cast<Byte>(secure_channel ? 1 : 0),
                                    static_cast<Byte>(aux_flag ? 1 : 0)});
    case kvr::CMD_WRITE_PORT:
      if (payload.size() != 2) return reply(kStatusRejected);
      baud_index = payload[0];
      address = payload[1];
      return reply(kStatusOk);
    case kvr::CMD_WRITE_SECURITY:
      // Payload bytes 2 and 3 are required but not used.
      if (payload.size() != 4) return reply(kStatusRejected);
      secure_channel = payload[0] == 1;
      aux_flag = payload[1] == 1;
      return reply(kStatusOk);
    case kvr::CMD_SET_KEY:
      // An empty payload is accepted and stores an empty key, which still counts as set.
      if (payload.size() > kMaxKey) return reply(kStatusRejected);
      key = Bytes(payload.begin(), payload.end());
      return reply(kStatusOk);
    case kvr::CMD_RESET_KEY:
      key.reset();
      return reply(kStatusOk);
    default:
      return reply(kStatusUnknown);
  }
}

}  // namespace velt::sim

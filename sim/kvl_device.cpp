/*
 * Simulates a KV-L device. receive buffers incoming bytes and cuts complete requests out of them,
 * each a 4-byte header (command, address high, address low, length) plus, for the three writing
 * commands, that many data bytes. Every request is logged in requests, and answer's reply is
 * appended to the result. answer dispatches on the command over memory, text, clock and
 * identification. The fields erased_once_at, ignores_writes and stores_first let tests bend reads
 * and writes.
 */
#include "sim/kvl_device.hpp"

#include <algorithm>

namespace velt::sim {
namespace {

constexpr Byte kSetClock = 0x00;
constexpr Byte kKeepAlive = 0x01;
constexpr Byte kWriteMemory = 0x02;
constexpr Byte kReadMemory = 0x03;
constexpr Byte kIdentify = 0x11;
constexpr Byte kWriteText = 0x82;
constexpr Byte kReadText = 0x83;
constexpr std::size_t kHeader = 4;

// Only these commands carry a payload, and their length byte gives its size.
bool carries_data(Byte command) {
  return command == kSetClock || command == kWriteMemory || command == kWriteText;
}

}  // namespace

KvLDevice::KvLDevice() : memory(kMemorySize, 0xFF) {
  text.fill(0xFF);
}

// Text longer than kTextSize is cut off, and any shorter text is padded with 0xFF.
void KvLDevice::set_text(const std::string& value) {
  text.fill(0xFF);
  std::copy_n(value.begin(), std::min(value.size(), kTextSize), text.begin());
}

// Only the first kMemorySize bytes are copied; a shorter image leaves the rest of memory as it
// was.
void KvLDevice::load_memory(ByteView image) {
  std::copy_n(image.begin(), std::min(image.size(), kMemorySize), memory.begin());
}

// One call may answer several requests. A trailing partial request stays in pending_ until more
// bytes arrive or line_idle drops it.
Bytes KvLDevice::receive(ByteView bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  Bytes reply;
  for (;;) {
    if (pending_.size() < kHeader) break;
    // A memory write with length 8 spans 12 bytes, and a read is always just its 4 header bytes.
    const std::size_t length = carries_data(pending_[0]) ? kHeader + pending_[3] : kHeader;
    if (pending_.size() < length) break;
    const Bytes request(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    requests.push_back(request);
    const Bytes answered = answer(request);
    reply.insert(reply.end(), answered.begin(), answered.end());
  }
  return reply;
}

void KvLDevice::line_idle() {
  pending_.clear();
}

Bytes KvLDevice::answer(ByteView request) {
  const Bytes header(request.begin(), request.begin() + kHeader);
  // The address is big-endian: bytes 0x12, 0x34 give 0x1234.
  const std::size_t address = std::size_t{request[1]} * 256 + request[2];
  const std::size_t length = request[3];
  const ByteView data = request.subspan(kHeader);
  switch (request[0]) {
    case kIdentify: {
      Bytes reply = header;
      reply.insert(reply.end(), identification.begin(), identification.end());
      return reply;
    }
    case kKeepAlive:
      return header;
    case kReadMemory: {
      // Reads are clamped at the end of memory: address 0x7FF0 with length 0x20 yields 16 bytes,
      // and a start at or past the end gets no reply.
      const std::size_t end = std::min(address + length, kMemorySize);
      if (address >= end) return {};
      if (erased_once_at == address) {
        // A failed read of the flash part: answered as erased memory, this once.
        erased_once_at.reset();
        return Bytes(end - address, 0xFF);
      }
      return Bytes(memory.begin() + static_cast<std::ptrdiff_t>(address),
                   memory.begin() + static_cast<std::ptrdiff_t>(end));
    }
    case kWriteMemory: {
      // The header is echoed even when ignores_writes stores nothing, or stores_first caps the
      // count. Bytes past the end of memory are dropped.
      std::size_t stored = ignores_writes ? 0 : data.size();
      if (stores_first) stored = std::min(stored, *stores_first);
      for (std::size_t i = 0; i < stored && address + i < kMemorySize; ++i) {
        memory[address + i] = data[i];
      }
      return header;
    }
    case kReadText:
      // The reply is the whole text buffer without the header.
      return Bytes(text.begin(), text.end());
    case kWriteText:
      std::fill(text.begin(), text.end(), Byte{0xFF});
      std::copy_n(data.begin(), std::min(data.size(), kTextSize), text.begin());
      return header;
    case kSetClock:
      // A payload of any other size leaves the clock untouched but is still acknowledged.
      if (data.size() == kClockSize) std::copy(data.begin(), data.end(), clock.begin());
      return header;
    // Unknown commands get an empty reply.
    default:
      return {};
  }
}

}  // namespace velt::sim

// A simulated KV-L lock handle: 32 KiB of memory, the 64-byte text record and the clock.
//
// Requests use the 4-byte header: command, address high, address low, length; the writing
// commands (00 set clock, 02 write memory, 82 write text) are followed by `length` data bytes.
// What the device answers (the bytes the wire protocol leaves open are this device's choice):
//
//   11 00 00 40  identification: the 4 request bytes echoed, then `identification` in ASCII
//   01 00 00 00  keep-alive: the 4 request bytes echoed
//   03 AH AL N   read memory: exactly the N memory bytes from AH*256+AL, no header; a read
//                that runs past the end of memory answers only the bytes up to the end
//   02 AH AL N   write memory, N data bytes: stored (bytes past the end are dropped); the
//                4 header bytes echoed as acknowledgement
//   83 00 00 40  read text: the 64 bytes of the text record, no header
//   82 00 00 40  write text, 64 data bytes: stored; the header echoed
//   00 00 00 07  set clock, 7 data bytes: stored as the clock record; the header echoed
//   anything else: a 4-byte request that is not answered
//
// A request split over several `receive` calls is answered once its last byte arrives.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.hpp"

namespace velt::sim {

class KvLDevice : public Device {
 public:
  static constexpr std::size_t kMemorySize = 32768;
  static constexpr std::size_t kTextSize = 64;
  static constexpr std::size_t kClockSize = 7;

  // Memory starts erased (0xFF), the text record too, the clock at zero.
  KvLDevice();

  Bytes receive(ByteView bytes) override;
  std::size_t requests_handled() const override { return requests.size(); }
  void line_idle() override;

  // State, open for tests to set and inspect.
  std::vector<Byte> memory;              // kMemorySize bytes
  std::array<Byte, kTextSize> text{};    // the text record
  std::array<Byte, kClockSize> clock{};  // the last clock record set
  std::string identification = "KV-L v1.3";
  // Faults of the memory: writes acknowledged but not stored at all, or only the first
  // `stores_first` data bytes of each one stored.
  bool ignores_writes = false;
  std::optional<std::size_t> stores_first;
  // A fault of a read: the first memory read at this address is answered with erased bytes
  // (0xFF), as a flash part may answer a read it failed.
  std::optional<std::size_t> erased_once_at;
  std::vector<Bytes> requests;  // every complete request, in order

  // Sets the text record from ASCII/UTF-8 text, padded with 0xFF (cut at 64 bytes).
  void set_text(const std::string& value);
  // Copies `image` to the start of memory (at most kMemorySize bytes).
  void load_memory(ByteView image);

 private:
  Bytes answer(ByteView request);
  Bytes pending_;
};

}  // namespace velt::sim

/*
 * Builds a sample KV-L memory image of 32768 bytes, all 0xFF except what is written. It writes 16
 * settings bytes at offset 0, three 16-byte user records from 0x0010 and eight 16-byte journal
 * records from 0x1000. Each journal record holds BCD time and date bytes, then an event code, one
 * byte and seven data bytes.
 */
#include "sim/demo.hpp"

#include <array>

namespace velt::sim {
namespace {

constexpr std::size_t kMemorySize = 32768;
constexpr std::size_t kUserTable = 0x0010;
constexpr std::size_t kJournal = 0x1000;
constexpr std::size_t kRecord = 16;

// Packs the tens digit into the high nibble and the units into the low one, so 25 becomes 0x25; it
// is meant for values 0 to 99.
Byte bcd(int value) {
  return static_cast<Byte>((value / 10) << 4 | (value % 10));
}

}  // namespace

Bytes demo_kvl_memory() {
  Bytes memory(kMemorySize, 0xFF);
  // Standalone controller, Wiegand26(dec) keypad, Wiegand34 reader, PIN or UID.
  const std::array<Byte, 16> settings = {1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
  for (std::size_t i = 0; i < settings.size(); ++i) memory[i] = settings[i];

  // Users: UID bytes, then PIN digit values.
  const std::array<std::array<Byte, 4>, 3> uids = {
      {{0x04, 0xA1, 0xB2, 0xC3}, {0x04, 0x5E, 0x11, 0x9A}, {0x3F, 0x00, 0x7C, 0x21}}};
  const std::array<std::array<Byte, 4>, 3> pins = {{{1, 9, 7, 5}, {2, 4, 6, 8}, {0, 0, 0, 7}}};
  for (std::size_t r = 0; r < uids.size(); ++r) {
    // Record r starts at 0x10 + 16r, so record 2 is at 0x30. The UID fills bytes 0 to 3 and the
    // PIN fills bytes 10 to 13, while bytes 4 to 9 and 14 to 15 stay 0xFF.
    const std::size_t at = kUserTable + kRecord * r;
    for (std::size_t i = 0; i < 4; ++i) memory[at + i] = uids[r][i];
    for (std::size_t i = 0; i < 4; ++i) memory[at + 10 + i] = pins[r][i];
  }

  // Journal of 21 March 2025: power-up, admitted users, a refused card and PIN, the handle.
  struct Event {
    int hour, minute, second;
    Byte code, byte;
    std::array<Byte, 7> data;
  };
  const std::array<Event, 8> events = {{
      {8, 0, 0, 0, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {8, 1, 7, 1, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {8, 1, 9, 6, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {8, 1, 15, 8, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {9, 12, 30, 2, 0x04, {0xA1, 0xB2, 0xC3, 0x0D, 0xFF, 0xFF, 0xFF}},
      {9, 14, 2, 3, 3, {1, 2, 3, 4, 5, 0xFF, 0xFF}},
      {10, 2, 44, 1, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {11, 30, 0, 9, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  }};
  for (std::size_t k = 0; k < events.size(); ++k) {
    const Event& e = events[k];
    // Record k starts at 0x1000 + 16k, so the last event (k = 7) is at 0x1070.
    const std::size_t at = kJournal + kRecord * k;
    memory[at + 0] = bcd(e.second);
    memory[at + 1] = bcd(e.minute);
    memory[at + 2] = bcd(e.hour);
    // Bytes 3 to 6 are the same for every record; only the time bytes 0 to 2 differ between
    // events.
    memory[at + 3] = bcd(21);
    memory[at + 4] = bcd(5);
    memory[at + 5] = bcd(3);
    memory[at + 6] = bcd(25);
    memory[at + 7] = e.code;
    memory[at + 8] = e.byte;
    for (std::size_t i = 0; i < e.data.size(); ++i) memory[at + 9 + i] = e.data[i];
  }
  return memory;
}

}  // namespace velt::sim

// A simulated KV-R card reader: eight cell slots, the OSDP port settings, the secure-channel
// key and the 125 kHz switch.
//
// Requests. A request starting with 0xFD is a reader frame: FD, command, length (payload + 2),
// payload, CRC_A low byte first. A frame with a wrong CRC is consumed and not answered; a
// frame whose length byte is below 2 is dropped with its three header bytes. Any other first
// byte starts a request in the KV-L layout (4-byte header, data bytes for 00/02/82), which
// the reader answers as follows:
//
//   11 00 00 40  identification: the 4 request bytes echoed, then `identification` in ASCII
//   83 00 00 40  the 64 bytes of the text record, no header
//   82 00 00 40  + 64 data bytes: stored as the text record; the header echoed
//   01 00 00 00  keep-alive: the header echoed
//   anything else: consumed with its data bytes, not answered
//
// Reply frames have the request frame's shape:
//
//   FD, command echoed, length (bytes that follow: status + data + 2), status, data…, CRC_A
//
// so reply bytes 0–3 are FD, the command, the length and a status byte (kStatusOk,
// kStatusRejected for a payload the reader cannot use, kStatusUnknown for an unknown command),
// and data starts at byte 4. Writes and commands without data are acknowledged with the bare
// 6-byte frame FD cmd 03 status CRC CRC.
//
//   00 WRITE_CELL     payload stored in the slot named by bits 7–5 of payload byte 0, which
//                     is marked used (an empty payload is rejected)
//   01 CELL_STATUS    data: 1 byte, 1 when the slot of payload byte 0 is used, else 0
//   03 READ_CARD      data: `card` (empty when no card lies on the reader)
//   04 CLEAR_CELLS    with kClearCellsConfirmation: every slot emptied; otherwise rejected
//   05 SET_125KHZ     `khz125_on` = payload byte 0 is 1
//   80 READ_PORT      data: 00 00 00 00, baud index, OSDP address (bytes 4–9)
//   81 READ_SECURITY  data: secure channel (1/0), auxiliary flag (1/0)
//   83 WRITE_PORT     2 bytes: baud index, address
//   84 WRITE_SECURITY 4 bytes: secure channel, auxiliary flag (each on when 1), 00, 00
//   85 SET_KEY        0 to 16 key bytes stored
//   86 RESET_KEY      key removed
//
// A request split over several `receive` calls is answered once its last byte arrives.
//
// Faults for tests: a dropped request (`drop`), a status reply sent twice (`duplicate_status`)
// and a flood of status frames of the wrong length (`flood_status`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.hpp"

namespace velt::sim {

class KvRDevice : public Device {
 public:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kTextSize = 64;
  static constexpr std::size_t kMaxKey = 16;
  static constexpr Byte kStatusOk = 0x00;
  static constexpr Byte kStatusRejected = 0x01;
  static constexpr Byte kStatusUnknown = 0x02;

  KvRDevice();

  Bytes receive(ByteView bytes) override;
  std::size_t requests_handled() const override { return requests.size(); }
  void line_idle() override;

  // State, open for tests to set and inspect.
  std::array<std::optional<Bytes>, kSlots> cells;  // stored cell payloads; set = slot in use
  Byte baud_index = 0;
  Byte address = 1;
  bool secure_channel = false;
  bool aux_flag = false;
  std::optional<Bytes> key;  // none after RESET_KEY
  bool khz125_on = false;
  Bytes card{0x04, 0x5A, 0x3C, 0x91, 0x22, 0x6E, 0x80};
  std::array<Byte, kTextSize> text{};
  std::string identification = "KV-R v2.1";
  std::vector<Bytes> requests;  // every complete request (frames with a bad CRC included)
  std::size_t crc_errors = 0;

  // Fault knobs. A silenced request is still carried out; only its reply is lost.
  bool silent = false;                              // answer nothing at all
  std::optional<Byte> silent_command;               // answer nothing to this frame command
  std::optional<std::size_t> fail_status_for_slot;  // this slot reports 0 although used…
  std::size_t fail_status_times = SIZE_MAX;         // …for this many status queries
  // Dropped requests: the `nth` frame (from 1) of `command` and the `times - 1` after it are
  // taken in and not carried out; when `acknowledged`, the reader still answers them as done.
  struct Drop {
    Byte command = 0;
    std::size_t nth = 1;
    std::size_t times = 1;
    bool acknowledged = false;
  };
  std::optional<Drop> drop;
  // A duplicated reply: the first status reply of this slot after a write to it is sent once
  // more, late: behind the reply to the next CELL_STATUS frame.
  std::optional<std::size_t> duplicate_status_of_slot;
  // A flood: the first status request of this slot after a write to it is answered, instead of
  // its reply, with `flood_copies` copies of a sound frame one byte too long (status kStatusOk,
  // byte 4 = 1, then one byte more).
  std::optional<std::size_t> flood_status_of_slot;
  std::size_t flood_copies = 40;

  bool used(std::size_t slot) const { return slot < kSlots && cells[slot].has_value(); }
  void set_text(const std::string& value);

  // The reader's own CRC_A (preset 0x6363, reflected 0x1021, no final XOR).
  static std::uint16_t crc(ByteView bytes);
  // A frame FD, command, length, body, CRC.
  static Bytes frame(Byte command, ByteView body);

 private:
  // Bytes of the next complete request at the front of `pending_`, or 0 when incomplete.
  std::size_t complete_length() const;
  Bytes answer(ByteView request);
  Bytes answer_frame(Byte command, ByteView payload);
  Bytes pending_;
  std::array<std::size_t, 256> seen_{};              // frames received, by command
  std::array<bool, kSlots> written_since_status_{};  // a write came since the slot's last status
  Bytes late_copy_;                                  // a duplicated reply still to be sent
};

}  // namespace velt::sim

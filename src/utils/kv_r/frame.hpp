// The KV-R request frame: 0xFD, command, length, payload, CRC_A (low byte first).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "utils/serial.hpp"

namespace velt::kvr {

inline constexpr Byte CMD_WRITE_CELL = 0x00;
inline constexpr Byte CMD_CELL_STATUS = 0x01;
inline constexpr Byte CMD_READ_CARD = 0x03;
inline constexpr Byte CMD_CLEAR_CELLS = 0x04;
inline constexpr Byte CMD_SET_125KHZ = 0x05;
inline constexpr Byte CMD_READ_PORT = 0x80;
inline constexpr Byte CMD_READ_SECURITY = 0x81;
inline constexpr Byte CMD_WRITE_PORT = 0x83;
inline constexpr Byte CMD_WRITE_SECURITY = 0x84;
inline constexpr Byte CMD_SET_KEY = 0x85;
inline constexpr Byte CMD_RESET_KEY = 0x86;

// What the operator is told when the reader gives no usable reply.
inline constexpr const char* kNoAnswerText = "Нет ответа от устройства";
// What the operator is told when an exchange was given up on a line that misbehaves while the
// port itself works: bytes that never stop, or more of them than any reply holds.
inline constexpr const char* kNoisyLineText =
    "Линия зашумлена: байты идут без перерыва, обмен прерван (порт исправен)";
inline constexpr const char* kReaderFloodText =
    "Считыватель не умолкает: прислал больше, чем бывает в ответе, обмен прерван (порт исправен)";

// The confirmation byte every CMD_CLEAR_CELLS carries.
inline constexpr Byte kClearCellsConfirmation = 0xA5;

inline constexpr Byte kFrameStart = 0xFD;
// A reply frame echoes the request's command; byte 3 is the reader's status code (this one
// when the request was carried out), its data follows from byte 4.
inline constexpr Byte kReplyOk = 0x00;

// CRC_A of ISO/IEC 14443-3 type A (preset 0x6363, reflected 0x1021, no final XOR).
std::uint16_t crc_a(ByteView bytes);

// The complete frame for a command and payload.
Bytes build_frame(Byte command, ByteView payload);

// A whole frame (start byte, length byte matching its size) whose CRC is right.
bool frame_is_sound(ByteView frame);
// How the link reads a reader's reply: one sound frame.
const FramedReply& reply_frame();

// Whether `reply` is a sound frame that answers `command` with the status code kReplyOk and
// exactly `data_size` data bytes.
bool answers(ByteView reply, Byte command, std::size_t data_size);
// The slot flag of a whole status answer (FD 01 04, kReplyOk, the flag byte, CRC): in use
// when the flag byte is not 0. None for any other reply.
std::optional<bool> cell_status_flag(ByteView reply);

// The operator's text for a failed exchange with the reader: a port error names the port's
// own message ("Ошибка COM-порта: ..."); a noisy or flooded line says so.
std::string reader_failure_text(const TransportError& error);

// One framed exchange with its trace lines ("sent: ", "recv: ", the separator). Payload
// bytes whose index is listed in `secret_payload_bytes` are traced as "**"; every payload
// byte of CMD_SET_KEY is always hidden. The reply is the reader's frame, or empty when no sound
// frame came by the deadline; the link traces what it dropped.
Result<Bytes, TransportError> reader_request(
    Link& link, std::ostream& trace, Byte command, ByteView payload,
    const std::vector<std::size_t>& secret_payload_bytes = {});
// The same exchange waiting only for the frame that answers `command` with the status code
// kReplyOk and `data_size` data bytes: any other frame (a stale reply, a frame of another
// command or length) is dropped and traced, and the reply is empty when none came.
Result<Bytes, TransportError> reader_exchange(
    Link& link, std::ostream& trace, Byte command, ByteView payload, std::size_t data_size,
    const std::vector<std::size_t>& secret_payload_bytes = {});

}  // namespace velt::kvr

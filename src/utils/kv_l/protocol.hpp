// The KV-L wire protocol: memory dump and upload, the text record write and the clock.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/serial.hpp"

namespace velt::kvl {

inline constexpr Byte KVL_SET_CLOCK = 0x00;
inline constexpr Byte KVL_WRITE_MEMORY = 0x02;
inline constexpr Byte KVL_READ_MEMORY = 0x03;
inline constexpr Byte KVL_WRITE_TEXT = 0x82;

inline constexpr std::size_t kMemorySize = 32768;
inline constexpr std::size_t kJournalStart = 0x1000;
inline constexpr std::size_t kDumpBlock = 64;
inline constexpr std::size_t kDumpRetries = 5;
inline constexpr std::size_t kUploadBlocks = 85;
// The blocks read back after an upload: 0x0000-0x0FFF.
inline constexpr std::size_t kReadBackBlocks = kJournalStart / kDumpBlock;
// Exchanges of a full upload: the probe, two settings writes, the user blocks and the
// read-back (retries not counted).
inline constexpr std::size_t kUploadExchanges = 3 + kUploadBlocks + kReadBackBlocks;

// Exchanges done of the expected total, reported after every exchange.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// Why a dump, a read or an upload gave up.
enum class FailureReason {
  NoReply,        // the handle did not answer at all
  ShortReply,     // a block never came whole
  PortError,      // the port itself failed
  OverlongReply,  // the device sent more than a reply can hold
  StrayBytes,     // bytes that could shift a block kept coming
  LineNotQuiet,   // the line never fell quiet between exchanges
};

// A failed dump, read or upload: the reason, and where the read gave up. `message` is the
// trace's English line (a port error's: the system's text); the operator's text comes from
// the reason (failure_text).
struct ProtocolFailure {
  FailureReason reason = FailureReason::NoReply;
  std::string message;
  // The block the read gave up at, and the bytes its last reply held (ShortReply).
  std::optional<std::size_t> address;
  std::size_t got = 0;
  bool operator==(const ProtocolFailure&) const = default;
};

// The memory read back after an upload differs from what was written at these addresses
// (a device that ignores writes, or stores only some of them).
struct UploadMismatch {
  std::vector<std::size_t> addresses;
  bool operator==(const UploadMismatch&) const = default;
};

using UploadFailure = std::variant<ProtocolFailure, UploadMismatch>;

// What the user is told after a failed transfer, in the window and on the command line: a
// handle outside its programming mode does not answer, and a mismatch after an upload.
inline constexpr const char* kProgrammingModeText = "Войдите в режим программирования ручки!";
inline constexpr const char* kUploadMismatchText = "Данные в ручке не совпадают с записанными";
inline constexpr const char* kShortReplyText =
    "Ручка отвечает не целиком (блок 0x{address}: получено байт {got} из 64). Проверьте кабель "
    "и повторите.";
inline constexpr const char* kOverlongReplyText =
    "Устройство присылает больше, чем умещается в ответ: линия зашумлена или устройство не "
    "умолкает. Проверьте кабель и повторите.";
inline constexpr const char* kStrayBytesText =
    "На линии помехи: лишние байты приходили снова и снова (блок 0x{address}). Проверьте кабель "
    "и повторите.";
inline constexpr const char* kLineNotQuietText =
    "Линия не затихает: устройство продолжает передавать. Проверьте кабель и повторите.";

// The operator's text for a failure, chosen by its reason: the programming-mode advice only for
// a handle that does not answer, the port's own text for a port error, the line's state for
// noise and floods.
std::string failure_text(const ProtocolFailure& failure);

Result<Bytes, ProtocolFailure> dump_memory(Link& link, std::ostream& trace,
                                           const Progress& progress = {});
// Writes the settings (without bytes 8-9), the administrator PIN and the user table from the
// first 4096 bytes of `image` (a shorter image is extended with 0xFF), then reads 0x0000-0x0FFF
// back as the dump does and compares every byte written. Differences are traced by address,
// never by value.
Status<UploadFailure> upload_memory(Link& link, std::ostream& trace, ByteView image,
                                    const Progress& progress = {});
// The blocks `first` .. `first + count - 1` (64-byte block numbers) as the dump reads them:
// every block complete, in runs kept only when no stray byte can have shifted them, traced
// with PIN bytes hidden. `kept` gets the number of the block reached after each kept block.
Result<Bytes, ProtocolFailure> read_memory_blocks(
    Link& link, std::ostream& trace, std::size_t first, std::size_t count,
    const std::function<void(std::size_t)>& kept = {});
// Reads 0x0000-0x0FFF back as the dump does and compares every byte the upload may write (all
// but bytes 8-9) with `written` (erased past its end); `kept` counts the blocks read back.
// Differences are traced by address, never by value.
Status<UploadFailure> read_back_and_compare(Link& link, std::ostream& trace, ByteView written,
                                            const std::function<void(std::size_t)>& kept = {});
// A port error as the operations of this module report it.
ProtocolFailure port_failure(const TransportError& error);
// The whole memory as an image file holds it: the dump, then erased bytes (0xFF) up to
// kMemorySize.
Bytes full_memory_image(ByteView dump);
// Writes the device text record (none writes an erased record): the text up to its last whole
// UTF-8 character within 64 bytes, then the 0xFF filler. Fails only on a port error.
Status<ProtocolFailure> send_text(Link& link, std::ostream& trace,
                                  const std::optional<std::string>& text);
// The same, for the window, which does not look at the outcome.
void write_text(Link& link, std::ostream& trace, const std::optional<std::string>& text);

using ClockRecord = std::array<Byte, 7>;
Result<ClockRecord, std::string> clock_frame(std::string_view time_text);
// Sets the device clock. Fails only on a port error.
Status<ProtocolFailure> send_clock(Link& link, const ClockRecord& record);
// Sets the device clock from a clock text; nothing is sent when the text does not parse, and
// the outcome is not looked at.
void sync_clock(Link& link, std::string_view time_text);

}  // namespace velt::kvl

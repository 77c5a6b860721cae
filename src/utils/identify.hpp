// Device identification, the text record read, the reader's cell probe, the keep-alive
// request and the start-up scan over all ports.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "utils/device_kind.hpp"
#include "utils/port_error.hpp"
#include "utils/serial.hpp"

namespace velt {

inline constexpr Byte KVL_IDENTIFY[] = {0x11, 0x00, 0x00, 0x40};
inline constexpr Byte KVL_KEEPALIVE[] = {0x01, 0x00, 0x00, 0x00};
inline constexpr Byte KVL_READ_TEXT[] = {0x83, 0x00, 0x00, 0x40};
inline constexpr std::size_t kTextRecordSize = 64;

using CellStatus = std::array<bool, 8>;

// One identification exchange. The text is taken from the reply from offset 4 on: from the
// first model word ("KV-L", "KV-R") up to the first byte that is not printable ASCII; without a
// model word, its printable characters below 0x80.
std::optional<std::string> identify(Link& link, std::ostream& trace);
bool is_connected(Link& link, std::ostream& trace);
// KvL when the text contains "KV-L", else KvR when it contains "KV-R", else none.
std::optional<DeviceKind> classify(const std::optional<std::string>& identification);
// The text of a KV-L text record: its bytes up to the 0xFF filler as UTF-8, a byte sequence
// that is not UTF-8 shown as U+FFFD (an ASCII record reads as its bytes).
std::string text_record_text(ByteView record);
// Reads the KV-L text record (traced) as `text_record_text` takes it; none only on a port error. A
// reply that is not the whole record (it came late, or cut) is asked for once more, on a quiet
// line; when that one is not whole either, "error getting text: N of 64 bytes" is traced and the
// text is made of what came.
std::optional<std::string> read_text(Link& link, std::ostream& trace);
// One slot's CMD_CELL_STATUS exchange. Only a whole status answer counts (the frame of the
// status command with its length and status code), and only when the link
// dropped no byte meanwhile: status answers do not name their slot, so a stale or doubled
// one would pass for this slot's. Otherwise the slot is asked once more, on a quiet line.
// `seen` gets each reply. None when neither answer counts.
Result<std::optional<bool>, TransportError> read_cell_status(
    Link& link, std::ostream& trace, std::size_t slot,
    const std::function<void(const Bytes&)>& seen = {});
// What one pass over the eight slots read: a flag for each slot whose status answer counted.
using SlotReading = std::array<std::optional<bool>, 8>;
// Queries the eight cell slots; each slot read goes into `status`, the others keep their flag.
// The closing line is `closing_label` + "cell_status: " + flags. Use "Initial " at start-up
// and on port choice, "Final " for the read after a save. A port error ends the probe: it is
// traced, the slots not yet read keep their flags, there is no closing line, and the error is
// handed back.
Result<SlotReading, TransportError> read_slots(Link& link, std::ostream& trace, CellStatus& status,
                                               const std::string& closing_label);
Status<TransportError> probe_cells(Link& link, std::ostream& trace, CellStatus& status,
                                   const std::string& closing_label = "Initial ");
// "[true, false, ...]"
std::string cell_status_text(const CellStatus& status);
// Sends the keep-alive request; the reply and any error are dropped.
void send_keep_alive(Link& link);

struct ScanResult {
  std::optional<std::string> selected_port;
  std::optional<std::string> identification;
  std::optional<DeviceKind> kind;
  CellStatus cell_status{};
  std::optional<std::string> device_text;
  bool connected = false;
};

// The start-up scan: the first listed port whose device answers identification. `extra_ports`
// are tried first (ports the system does not list, such as a pseudo-terminal). A port error
// after the device has answered ends the scan there: it is traced, and what was not read yet
// (kind, cell flags, text) stays unknown.
ScanResult startup_scan(Link& link, std::ostream& trace,
                        const std::vector<std::string>& extra_ports = {});

}  // namespace velt

/*
 * Turns the cell list into reader payloads and writes them with checks. encode_cells runs
 * encode_cell on every cell before any byte is sent; encode_cell writes six common bytes, a
 * type-specific part chosen by std::visit over the cell's variant, and an optional name at a fixed
 * offset, recording which bytes are key material so the frame trace hides them. write_cells then
 * clears the reader and checks that the slots read empty, writes each cell on the slot of its list
 * position with up to three attempts, and ends with a closing read that judge turns into the
 * SaveReport. Transport errors become ProtocolError values through port_error, and mismatch_text
 * and save_error_text put a report or a failure into the operator's words.
 */
#include "utils/kv_r/cells/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "utils/hex.hpp"
#include "utils/identify.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt::kvr {
namespace {

using IdKind = IdentifierType::Kind;
using EncKind = EncryptionMethod::Kind;

constexpr std::size_t kNameOffset = 80;
constexpr std::size_t kNameSize = 16;
// cell_number goes into the top three bits of the first payload byte, so 7 is the largest that
// fits.
constexpr std::size_t kMaxCellNumber = 7;
constexpr std::size_t kMaxBlockNumber = 15;
constexpr std::size_t kAidSize = 3;
// Each cell gets at most this many write attempts; only an attempt whose write was answered goes
// on to a status read.
constexpr int kMaxAttempts = 3;
// Pause between an answered write and the status read of its slot.
constexpr std::chrono::milliseconds kStatusWait{50};

constexpr const char* kCellCountError = "Неверное количество ячеек";
constexpr const char* kBlockNumberError = "Неверный номер блока";
constexpr const char* kClassicKeyLengthError = "Неверная длина ключа";
constexpr const char* kAidError = "Неверный AID";
constexpr const char* kDesfireKeyError = "Неверный ключ шифрования";
constexpr const char* kDesfireKeyLengthError = "Неверная длина ключа шифрования";
constexpr const char* kNoAnswerError = kNoAnswerText;
constexpr const char* kMismatchLead = "Считыватель хранит не то, что сохранялось: ";
constexpr const char* kNotClearedLead = "Считыватель не очистил ячейки, запись не начата: ";
constexpr const char* kSlotNotConfirmed = " не подтверждена";
constexpr const char* kSlotNotCleared = " не очищена";
// How many times the closing read of the slots is made when bytes came during it.
constexpr int kClosingReads = 2;

// Every encoding check reports through this one kind; the message is the operator's text.
ProtocolError invalid_data(const char* message) {
  return {ProtocolError::Kind::InvalidDataLength, message};
}

// Used only in the trace line of trace_save_error; the empty string after the switch covers a
// value outside the three enumerators.
const char* kind_name(ProtocolError::Kind kind) {
  switch (kind) {
    case ProtocolError::Kind::InvalidDataLength:
      return "InvalidDataLength";
    case ProtocolError::Kind::InvalidFrame:
      return "InvalidFrame";
    case ProtocolError::Kind::SerialError:
      return "SerialError";
  }
  return "";
}

// Wire code of the identifier type; an Unknown type is sent with the raw code it carries.
Byte type_code(const IdentifierType& type) {
  switch (type.kind) {
    case IdKind::None:
      return 0x00;
    case IdKind::Khz125:
      return 0x01;
    case IdKind::MifareClassic:
      return 0x04;
    case IdKind::Iso15693:
      return 0x05;
    case IdKind::MifareDesfire:
      return 0x06;
    case IdKind::Ble:
      return 0x08;
    case IdKind::Unknown:
      return type.raw;
  }
  return 0x00;
}

// Wire code of the encryption method; as with the type, Unknown passes its raw code through.
Byte encryption_code(const EncryptionMethod& method) {
  switch (method.kind) {
    case EncKind::None:
      return 0x00;
    case EncKind::TripleDes:
      return 0x01;
    case EncKind::TripleK3Des:
      return 0x02;
    case EncKind::Aes128:
      return 0x03;
    case EncKind::Crypto1:
      return 0x04;
    case EncKind::Unknown:
      return method.raw;
  }
  return 0x00;
}

// A Notice is optional; an empty one drops the text.
void tell(const Notice& notice, const std::string& text) {
  if (notice) notice(text);
}

// bit(true, 3) gives 0x08, bit(false, 3) gives 0.
Byte bit(bool value, int position) {
  return static_cast<Byte>(value ? 1u << position : 0u);
}

// Options byte of both MIFARE parts; bit 5 is passed in already in its wire sense.
Byte mifare_options(bool proximity_after_auth, bool output_from_secure, bool bit5,
                    bool drop_manufacturer_code, bool authentication) {
  // Bit 7 is set when authentication is off and bits 0 to 2 stay clear. Example: authentication on
  // with only drop_manufacturer_code set gives 0x40.
  return static_cast<Byte>(bit(proximity_after_auth, 3) | bit(output_from_secure, 4) |
                           bit(bit5, 5) | bit(drop_manufacturer_code, 6) | bit(!authentication, 7));
}

// Each key byte's payload index is recorded before the byte is appended, so key_bytes holds the
// positions that traced_frame masks. Only the first length bytes of the key go out; the callers
// have checked that the key has at least that many.
void append_key(EncodedCell& out, const Bytes& key, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    out.key_bytes.push_back(out.payload.size());
    out.payload.push_back(key[i]);
  }
}

std::optional<ProtocolError> encode_specific(const Khz125Data& d, const WriteCellData&,
                                             EncodedCell& out, std::ostream&, const Notice&) {
  // One byte with a bit set for each disabled protocol: all three enabled gives 0x00, only EMM
  // disabled gives 0x80.
  out.payload.push_back(static_cast<Byte>(bit(!d.emm_enabled, 7) | bit(!d.hid_enabled, 6) |
                                          bit(!d.indala_enabled, 5)));
  return std::nullopt;
}

std::optional<ProtocolError> encode_specific(const MifareClassicData& d, const WriteCellData&,
                                             EncodedCell& out, std::ostream& trace, const Notice&) {
  // A block number above 15 is refused before anything is appended; the trace notes which check
  // failed.
  if (d.block_number > kMaxBlockNumber) {
    trace << "in block number\n";
    return invalid_data(kBlockNumberError);
  }
  out.payload.push_back(mifare_options(d.proximity_after_auth, d.output_from_secure,
                                       d.no_proximity_plus, d.drop_manufacturer_code,
                                       d.authentication));
  // Three zero bytes fill the place where the DESFire part puts its AID, so both MIFARE parts
  // carry the block or file number at payload byte 10 and the encryption code at byte 11.
  out.payload.insert(out.payload.end(), {0x00, 0x00, 0x00});
  out.payload.push_back(d.block_number);
  out.payload.push_back(encryption_code(d.encryption));
  // Without encryption no key follows and the key text is never decoded, so a malformed one does
  // no harm here.
  if (d.encryption.kind == EncKind::None) return std::nullopt;

  // Crypto1 keys are 6 bytes, 3K3DES 24, and every other method, Unknown included, 16.
  const std::size_t length = d.encryption.kind == EncKind::Crypto1       ? 6
                             : d.encryption.kind == EncKind::TripleK3Des ? 24
                                                                         : 16;
  // A key text that does not decode is refused like a short one rather than sent as zeros.
  const auto key = decode_hex(d.key);
  // A key longer than needed is accepted and cut to length by append_key.
  if (!key || key->size() < length) return invalid_data(kClassicKeyLengthError);
  append_key(out, *key, length);
  return std::nullopt;
}

std::optional<ProtocolError> encode_specific(const MifareDesfireData& d, const WriteCellData& cell,
                                             EncodedCell& out, std::ostream&,
                                             const Notice& notice) {
  // Notices number cells from 1, as the screen does: cell_number 2 is reported as cell 3.
  const unsigned shown_number = cell.cell_number + 1u;
  const auto aid = decode_hex(d.aid);
  if (!aid) {
    tell(notice, "Ошибка в AID ячейки " + std::to_string(shown_number));
    return invalid_data(kAidError);
  }
  // An AID that decodes but is not exactly 3 bytes, such as four hex digits giving 2 bytes, gets
  // its own notice before the same error.
  if (aid->size() != kAidSize) {
    tell(notice, "AID должен быть 3 байта для ячейки " + std::to_string(shown_number));
    return invalid_data(kAidError);
  }
  // DESFire passes !no_proximity as bit 5, the opposite sense of the Classic part's
  // no_proximity_plus.
  out.payload.push_back(mifare_options(d.proximity_after_auth, d.output_from_secure,
                                       !d.no_proximity, d.drop_manufacturer_code,
                                       d.authentication));
  out.payload.insert(out.payload.end(), aid->begin(), aid->end());
  out.payload.push_back(d.fid);
  out.payload.push_back(encryption_code(d.encryption));
  if (d.encryption.kind == EncKind::None) return std::nullopt;

  // Unlike the Classic part there is no 6-byte case: Crypto1 here takes 16 bytes like the rest.
  const std::size_t length = d.encryption.kind == EncKind::TripleK3Des ? 24 : 16;
  const auto key = decode_hex(d.key);
  if (!key) {
    tell(notice, "Ошибка в ключе ячейки " + std::to_string(shown_number));
    return invalid_data(kDesfireKeyError);
  }
  // A key that decodes but is too short gets no notice, only the length error.
  if (key->size() < length) return invalid_data(kDesfireKeyLengthError);
  append_key(out, *key, length);
  return std::nullopt;
}

std::optional<ProtocolError> encode_specific(const OtherData&, const WriteCellData&,
                                             EncodedCell& out, std::ostream&, const Notice&) {
  // Other types carry a single zero byte after the common header.
  out.payload.push_back(0x00);
  return std::nullopt;
}

// Zero-fills the payload up to offset 80, writes at most 16 name bytes, then pads with 0xFF up to
// offset 96. Example: "Door" fills bytes 80 to 83 and leaves 84 to 95 as 0xFF; a 20-byte name
// keeps only its first 16 bytes. The limit counts bytes of the string, not characters.
void append_name(Bytes& payload, const std::string& name) {
  payload.resize(kNameOffset, 0x00);
  const std::size_t used = std::min(name.size(), kNameSize);
  payload.insert(payload.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(used));
  payload.resize(kNameOffset + kNameSize, 0xFF);
}

// The clear request's whole payload is the confirmation byte.
Bytes clear_payload() {
  return Bytes{kClearCellsConfirmation};
}

// "Error saving cell 2: InvalidDataLength("Неверный AID")"
void trace_save_error(std::ostream& trace, const CellFailure& failure) {
  trace << "Error saving cell " << failure.position << ": " << kind_name(failure.error.kind)
        << "(\"" << failure.error.message << "\")\n";
}

// Confirmed: a status read showed the slot in use. Unconfirmed: some write was answered, but no
// status read confirmed it within the attempts.
enum class Outcome { Confirmed, Unconfirmed };

// A failed exchange as a save error: a port error by its own text, a line given up on as the
// noisy or flooded line it is.
ProtocolError port_error(const TransportError& error) {
  // Only LineFault::Port keeps its raw message, as a SerialError that save_error_text later wraps
  // in the port text; the other faults get their finished operator text here.
  if (error.fault != LineFault::Port) {
    return ProtocolError{ProtocolError::Kind::InvalidFrame, reader_failure_text(error)};
  }
  return ProtocolError{ProtocolError::Kind::SerialError, error.message};
}

// One cell written and checked on the slot of its list position, up to three attempts. A write
// whose acknowledgement did not come (or came damaged) is one attempt; a reader that
// acknowledges none, or a port error at any exchange, ends the save.
Result<Outcome, ProtocolError> write_cell(Link& link, std::ostream& trace, std::size_t position,
                                          const EncodedCell& cell) {
  // Set by any answered write, so that a reader which answers but never confirms is told apart
  // from one which never answers.
  bool acknowledged = false;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    trace << "trying to save cell " << position << "\n";
    auto written = reader_exchange(link, trace, CMD_WRITE_CELL, cell.payload, 0, cell.key_bytes);
    // A transport error ends the whole save at once instead of costing an attempt.
    if (!written) return fail(port_error(written.error()));
    // An empty reply means no frame answering the write came by the deadline; the status read is
    // skipped and the next attempt starts.
    if (written->empty()) {
      trace << "empty response\n";
      continue;
    }
    acknowledged = true;
    link.pause(kStatusWait);
    auto flag = read_cell_status(link, trace, position);
    if (!flag) return fail(port_error(flag.error()));
    // Anything but a status of in use sends the loop on to its next attempt.
    if (flag.value() == true) {
      trace << "--CELL " << position << " SAVED--\n";
      return Outcome::Confirmed;
    }
    trace << "NOPE\n";
  }
  // Three empty replies: the reader is taken as not answering and the caller ends the save.
  if (!acknowledged) {
    return fail(ProtocolError{ProtocolError::Kind::InvalidFrame, kNoAnswerError});
  }
  // Three unconfirmed attempts: on with the next cell; the closing read names it.
  return Outcome::Unconfirmed;
}

// A slot counts as not empty whenever its reading is anything but false.
std::vector<std::size_t> slots_not_empty(const SlotReading& reading) {
  std::vector<std::size_t> slots;
  for (std::size_t s = 0; s < reading.size(); ++s) {
    if (reading[s] != false) slots.push_back(s);
  }
  return slots;
}

// Clears the reader and reads every slot; a slot that does not read empty gets the clear once
// more. Returns the slots still not empty after that (none: ready to write).
Result<std::vector<std::size_t>, TransportError> clear_and_check(Link& link, std::ostream& trace,
                                                                 CellStatus& status) {
  std::vector<std::size_t> left;
  // At most two rounds: the second clear runs only when the first left a slot that does not read
  // empty, and left keeps the result of the last round.
  for (int round = 0; round < 2; ++round) {
    if (auto cleared = clear_cells(link, trace); !cleared) return fail(cleared.error());
    auto reading = read_slots(link, trace, status, "Cleared ");
    if (!reading) return fail(reading.error());
    left = slots_not_empty(reading.value());
    if (left.empty()) break;
    trace << "Cells not empty after the clear: " << left.size() << "\n";
  }
  return left;
}

// The closing read of the eight slots, on a quiet line before and after it; when bytes came
// meanwhile (a stale or doubled answer may have stood for a slot's own), it is made once more.
Result<SlotReading, TransportError> closing_read(Link& link, std::ostream& trace,
                                                 CellStatus& status) {
  // A rise in the link's dropped-byte count between the two quiet waits means the reading may have
  // taken a stray answer for a slot's own, so the pass is repeated; with kClosingReads at 2, two
  // disturbed passes end in a NeverQuiet error.
  for (int pass = 0; pass < kClosingReads; ++pass) {
    if (auto quiet = link.await_quiet(); !quiet) return fail(quiet.error());
    const std::size_t dropped = link.dropped_bytes();
    auto reading = read_slots(link, trace, status, "Final ");
    if (!reading) return fail(reading.error());
    if (auto quiet = link.await_quiet(); !quiet) return fail(quiet.error());
    // Equal counts: nothing stray arrived around this reading, so it stands.
    if (link.dropped_bytes() == dropped) return reading;
    trace << "Stray bytes came during the read of the cells\n";
  }
  TransportError error{"stray bytes came during every read of the cells", LineFault::NeverQuiet};
  trace << transport_error_line(error) << "\n";
  return fail(std::move(error));
}

// A list position is confirmed only when its slot reads true; a false, an unreadable slot, or a
// position past the reading goes to unconfirmed. Slots from cell_count on must read false.
// Example: three cells and the reading true, false, true, false, false, false, false, true give
// confirmed 0 and 2, unconfirmed 1 and not_cleared 7.
void judge(SaveReport& report, std::size_t cell_count, const SlotReading& reading) {
  for (std::size_t p = 0; p < cell_count; ++p) {
    const bool used = p < reading.size() && reading[p] == true;
    (used ? report.confirmed : report.unconfirmed).push_back(p);
  }
  for (std::size_t s = cell_count; s < reading.size(); ++s) {
    if (reading[s] != false) report.not_cleared.push_back(s);
  }
}

// Slot 0 is named ячейка 1, matching the screen numbering.
std::string slot_name(std::size_t slot) {
  return "ячейка " + std::to_string(slot + 1);
}

}  // namespace

Result<EncodedCell, ProtocolError> encode_cell(const WriteCellData& cell, std::ostream& trace,
                                               const Notice& notice) {
  // A cell number above 7 would not fit the three bits it gets in the first byte.
  if (cell.cell_number > kMaxCellNumber) {
    trace << "in cell quantity\n";
    return fail(invalid_data(kCellCountError));
  }
  EncodedCell out;
  out.payload.reserve(kNameOffset + kNameSize);
  // Bits 5 to 7 hold cell_number, and bit 1 is set when end_valid_cells is false. Example:
  // cell_number 3 with end_valid_cells false gives 0x60 | 0x02 = 0x62.
  out.payload.push_back(static_cast<Byte>(cell.cell_number << 5 | bit(!cell.end_valid_cells, 1)));
  // Speed is shifted to start at bit 2, between the left parity bits 0 and 1 and the right parity
  // bits 6 and 7.
  out.payload.push_back(
      static_cast<Byte>(bit(cell.right_parity, 7) | bit(cell.invert_right_parity, 6) |
                        static_cast<unsigned>(cell.speed) << 2 | bit(cell.invert_left_parity, 1) |
                        bit(cell.left_parity, 0)));
  // Only the low seven bits of start_byte_offset are kept; bit 7 is the invert flag.
  out.payload.push_back(
      static_cast<Byte>(bit(cell.invert_code, 7) | (cell.start_byte_offset & 0x7F)));
  // The length goes out minus 2: 26 output bits are sent as 24 (0x18).
  out.payload.push_back(static_cast<Byte>(cell.output_length_bits - 2));
  out.payload.push_back(0x00);
  out.payload.push_back(type_code(cell.identifier_type));

  // The type held in the variant picks the encode_specific overload; each appends its part or
  // returns the error that stops the encoding.
  auto error = std::visit(
      [&](const auto& specific) { return encode_specific(specific, cell, out, trace, notice); },
      cell.specific);
  if (error) return fail(std::move(*error));

  // Without a name the payload ends after the specific part, with no padding up to offset 80.
  if (cell.name) append_name(out.payload, *cell.name);
  return out;
}

// A SerialError message is the port's raw text and is put into the port wording here; every other
// kind already holds operator text. The position counts from 0, so the first cell reads as 1.
std::string save_error_text(const CellFailure& failure) {
  // A noisy or flooded line is already an InvalidFrame with its own text.
  const std::string text = failure.error.kind == ProtocolError::Kind::SerialError
                               ? port_error_text(TransportError{failure.error.message})
                               : failure.error.message;
  return "Ошибка сохранения ячейки " + std::to_string(failure.position + 1) + ": " + text;
}

// Stops at the first cell whose type has_identifier_type rejects; an empty list gives none.
std::optional<std::size_t> first_untyped_cell(const std::vector<WriteCellData>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!has_identifier_type(cells[i].identifier_type)) return i;
  }
  return std::nullopt;
}

std::string mismatch_text(const SaveReport& report) {
  std::vector<std::string> parts;
  // A save stopped before writing wrote nothing, so its unconfirmed positions are left out and
  // only the uncleared slots are listed.
  if (!report.stopped_before_writing) {
    for (std::size_t p : report.unconfirmed) parts.push_back(slot_name(p) + kSlotNotConfirmed);
  }
  for (std::size_t s : report.not_cleared) parts.push_back(slot_name(s) + kSlotNotCleared);
  // Nothing to list gives the empty string.
  if (parts.empty()) return "";
  std::string text = report.stopped_before_writing ? kNotClearedLead : kMismatchLead;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ", ";
    text += parts[i];
  }
  return text;
}

std::string untyped_cell_text(std::size_t position) {
  return "Ячейка " + std::to_string(position + 1) +
         ": Не выбран тип идентификатора. Пожалуйста, выберите тип для всех ячеек.";
}

// Encoding stops at the first failing cell, so the result is either every cell encoded in list
// order or one failure carrying that cell's position.
Result<std::vector<EncodedCell>, CellFailure> encode_cells(const std::vector<WriteCellData>& cells,
                                                           std::ostream& trace,
                                                           const Notice& notice) {
  std::vector<EncodedCell> encoded;
  encoded.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    auto cell = encode_cell(cells[i], trace, notice);
    if (!cell) {
      const CellFailure failure{i, cell.error()};
      trace_save_error(trace, failure);
      return fail(failure);
    }
    encoded.push_back(std::move(cell.value()));
  }
  return encoded;
}

SaveReport write_cells(Link& link, std::ostream& trace, const std::vector<EncodedCell>& cells,
                       const CellStatus& status, const FailureHook& on_failure) {
  // The report starts from the caller's status, which every slot read of the save is then given.
  SaveReport report;
  report.status = status;
  // Records the failure, traces it and calls the hook, in that order, before any clean-up.
  auto end_with = [&](std::size_t position, ProtocolError error) {
    report.failure = CellFailure{position, std::move(error)};
    trace_save_error(trace, *report.failure);
    if (on_failure) on_failure(*report.failure);
  };
  // A port error ends the save at once, as a failing cell write does. The clear and its check
  // come before the first cell, so their port error is the first cell's.
  auto cleared = clear_and_check(link, trace, report.status);
  if (!cleared) {
    end_with(0, port_error(cleared.error()));
    return report;
  }
  // Slots that survived both clears stop the save with nothing written; no failure is recorded,
  // and mismatch_text uses its not-cleared lead.
  if (!cleared->empty()) {
    report.stopped_before_writing = true;
    report.not_cleared = std::move(cleared.value());
    trace << mismatch_text(report) << "\n";
    return report;
  }
  // Each cell goes to the slot of its list position. An Unconfirmed outcome is not a failure: the
  // loop goes on and the closing read judges that slot.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    auto outcome = write_cell(link, trace, i, cells[i]);
    if (outcome) continue;
    end_with(i, outcome.error());
    // A port that failed has left the link: nothing more, neither the clean-up clear nor the
    // read of the slots, could reach the reader. (A line given up on still has its port, and
    // the reader is cleared.)
    if (!link.has_port()) return report;
    // If the clean-up clear itself fails, cleared_after_failure stays false and the slots are not
    // read.
    if (auto again = clear_cells(link, trace); !again) {
      trace << transport_error_line(again.error()) << "\n";
      return report;
    }
    report.cleared_after_failure = true;
    (void)probe_cells(link, trace, report.status, "Final ");
    return report;
  }
  auto reading = closing_read(link, trace, report.status);
  // When the closing read cannot be made, the cells stay unjudged: confirmed and unconfirmed stay
  // empty and refresh_error alone marks the save incomplete.
  if (!reading) {
    report.refresh_error = reading.error();
    return report;
  }
  judge(report, cells.size(), reading.value());
  // The mismatch line is traced only when complete() is false, so a clean save leaves none.
  if (!report.complete()) trace << mismatch_text(report) << "\n";
  return report;
}

Status<TransportError> clear_cells(Link& link, std::ostream& trace) {
  // Expects no data bytes in the answer. An empty reply, where no answering frame came, still
  // returns Ok; clear_and_check learns whether the clear took effect by reading the slots.
  auto reply = reader_exchange(link, trace, CMD_CLEAR_CELLS, clear_payload(), 0);
  if (!reply) return fail(reply.error());
  return Ok{};
}

}  // namespace velt::kvr

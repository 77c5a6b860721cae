#include "utils/kv_r/cells/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "utils/identify.hpp"
#include "utils/kv_r/frame.hpp"
#include "utils/hex.hpp"

namespace velt::kvr {
namespace {

using IdKind = IdentifierType::Kind;
using EncKind = EncryptionMethod::Kind;

constexpr std::size_t kNameOffset = 80;
constexpr std::size_t kNameSize = 16;
constexpr std::size_t kMaxCellNumber = 7;
constexpr std::size_t kMaxBlockNumber = 15;
constexpr std::size_t kAidSize = 3;
constexpr int kMaxAttempts = 3;
constexpr std::chrono::milliseconds kStatusWait{50};

constexpr const char* kCellCountError = "Неверное количество ячеек";
constexpr const char* kBlockNumberError = "Неверный номер блока";
constexpr const char* kClassicKeyLengthError = "Неверная длина ключа";
constexpr const char* kAidError = "Неверный AID";
constexpr const char* kDesfireKeyError = "Неверный ключ шифрования";
constexpr const char* kDesfireKeyLengthError = "Неверная длина ключа шифрования";
constexpr const char* kNoAnswerError = "Нет ответа от устройства";
constexpr const char* kSaveQuestion =
    "Вы уверены, что хотите сохранить изменения? Данные прошлой конфигураци будут утеряны";
constexpr const char* kClearQuestion = "Вы уверены, что хотите очистить все ячейки?";

ProtocolError invalid_data(const char* message) {
  return {ProtocolError::Kind::InvalidDataLength, message};
}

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

Byte bit(bool value, int position) {
  return static_cast<Byte>(value ? 1u << position : 0u);
}

// Options byte of both MIFARE parts; bit 5 is passed in already in its wire sense.
Byte mifare_options(bool proximity_after_auth, bool output_from_secure, bool bit5,
                    bool drop_manufacturer_code, bool authentication) {
  return static_cast<Byte>(bit(proximity_after_auth, 3) | bit(output_from_secure, 4) |
                           bit(bit5, 5) | bit(drop_manufacturer_code, 6) | bit(!authentication, 7));
}

void append_key(EncodedCell& out, const Bytes& key, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    out.key_bytes.push_back(out.payload.size());
    out.payload.push_back(key[i]);
  }
}

std::optional<ProtocolError> encode_specific(const Khz125Data& d, const WriteCellData&,
                                             EncodedCell& out, Effects&) {
  out.payload.push_back(static_cast<Byte>(bit(!d.emm_enabled, 7) | bit(!d.hid_enabled, 6) |
                                          bit(!d.indala_enabled, 5)));
  return std::nullopt;
}

std::optional<ProtocolError> encode_specific(const MifareClassicData& d, const WriteCellData&,
                                             EncodedCell& out, Effects& fx) {
  if (d.block_number > kMaxBlockNumber) {
    fx.trace << "in block number\n";
    return invalid_data(kBlockNumberError);
  }
  out.payload.push_back(mifare_options(d.proximity_after_auth, d.output_from_secure,
                                       d.no_proximity_plus, d.drop_manufacturer_code,
                                       d.authentication));
  out.payload.insert(out.payload.end(), {0x00, 0x00, 0x00});
  out.payload.push_back(d.block_number);
  out.payload.push_back(encryption_code(d.encryption));
  if (d.encryption.kind == EncKind::None) return std::nullopt;

  const std::size_t length = d.encryption.kind == EncKind::Crypto1       ? 6
                             : d.encryption.kind == EncKind::TripleK3Des ? 24
                                                                         : 16;
  // A key text that does not decode is refused like a short one rather than sent as zeros.
  const auto key = decode_hex(d.key);
  if (!key || key->size() < length) return invalid_data(kClassicKeyLengthError);
  append_key(out, *key, length);
  return std::nullopt;
}

std::optional<ProtocolError> encode_specific(const MifareDesfireData& d, const WriteCellData& cell,
                                             EncodedCell& out, Effects& fx) {
  const unsigned shown_number = cell.cell_number + 1u;
  const auto aid = decode_hex(d.aid);
  if (!aid) {
    fx.dialogs.show_warning("Ошибка в AID ячейки " + std::to_string(shown_number));
    return invalid_data(kAidError);
  }
  if (aid->size() != kAidSize) {
    fx.dialogs.show_warning("AID должен быть 3 байта для ячейки " + std::to_string(shown_number));
    return invalid_data(kAidError);
  }
  out.payload.push_back(mifare_options(d.proximity_after_auth, d.output_from_secure,
                                       !d.no_proximity, d.drop_manufacturer_code,
                                       d.authentication));
  out.payload.insert(out.payload.end(), aid->begin(), aid->end());
  out.payload.push_back(d.fid);
  out.payload.push_back(encryption_code(d.encryption));
  if (d.encryption.kind == EncKind::None) return std::nullopt;

  const std::size_t length = d.encryption.kind == EncKind::TripleK3Des ? 24 : 16;
  const auto key = decode_hex(d.key);
  if (!key) {
    fx.dialogs.show_warning("Ошибка в ключе ячейки " + std::to_string(shown_number));
    return invalid_data(kDesfireKeyError);
  }
  if (key->size() < length) return invalid_data(kDesfireKeyLengthError);
  append_key(out, *key, length);
  return std::nullopt;
}

std::optional<ProtocolError> encode_specific(const OtherData&, const WriteCellData&,
                                             EncodedCell& out, Effects&) {
  out.payload.push_back(0x00);
  return std::nullopt;
}

void append_name(Bytes& payload, const std::string& name) {
  payload.resize(kNameOffset, 0x00);
  const std::size_t used = std::min(name.size(), kNameSize);
  payload.insert(payload.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(used));
  payload.resize(kNameOffset + kNameSize, 0xFF);
}

Bytes clear_payload() {
  return Bytes{kClearCellsConfirmation};
}

// "Error saving cell 2: InvalidDataLength("Неверный AID")" on the trace, then the warning.
void report_save_error(std::size_t position, const ProtocolError& error, Effects& fx) {
  fx.trace << "Error saving cell " << position << ": " << kind_name(error.kind) << "(\""
           << error.message << "\")\n";
  const std::string text = error.kind == ProtocolError::Kind::SerialError
                               ? "Ошибка COM-порта: " + error.message
                               : error.message;
  fx.dialogs.show_warning("Ошибка сохранения ячейки " + std::to_string(position + 1) + ": " + text);
}

void send_clear(Effects& fx) {
  // The reply carries nothing the program uses.
  (void)reader_request(fx.link, fx.trace, CMD_CLEAR_CELLS, clear_payload());
}

// One cell written and verified on the slot of its list position. An error ends the save.
std::optional<ProtocolError> write_cell(std::size_t position, const EncodedCell& cell,
                                        Effects& fx) {
  const Byte slot[] = {static_cast<Byte>(position)};
  for (int attempt = 0; attempt < kMaxAttempts;) {
    fx.trace << "trying to save cell " << position << "\n";
    auto written = reader_request(fx.link, fx.trace, CMD_WRITE_CELL, cell.payload, cell.key_bytes);
    if (!written) return ProtocolError{ProtocolError::Kind::SerialError, written.error().message};
    if (written->empty()) {
      fx.trace << "empty response\n";
      return ProtocolError{ProtocolError::Kind::InvalidFrame, kNoAnswerError};
    }
    ++attempt;
    fx.link.pause(kStatusWait);
    auto status = reader_request(fx.link, fx.trace, CMD_CELL_STATUS, slot);
    if (!status) continue;
    // A reply too short to carry the status byte counts as unconfirmed.
    if (status->size() > 4 && (*status)[4] == 1) {
      fx.trace << "--CELL " << position << " SAVED--\n";
      return std::nullopt;
    }
    fx.trace << "NOPE\n";
  }
  // Three unconfirmed attempts: on with the next cell.
  return std::nullopt;
}

}  // namespace

Result<EncodedCell, ProtocolError> encode_cell(const WriteCellData& cell, Effects& fx) {
  if (cell.cell_number > kMaxCellNumber) {
    fx.trace << "in cell quantity\n";
    return fail(invalid_data(kCellCountError));
  }
  EncodedCell out;
  out.payload.reserve(kNameOffset + kNameSize);
  out.payload.push_back(static_cast<Byte>(cell.cell_number << 5 | bit(!cell.end_valid_cells, 1)));
  out.payload.push_back(
      static_cast<Byte>(bit(cell.right_parity, 7) | bit(cell.invert_right_parity, 6) |
                        static_cast<unsigned>(cell.speed) << 2 | bit(cell.invert_left_parity, 1) |
                        bit(cell.left_parity, 0)));
  out.payload.push_back(
      static_cast<Byte>(bit(cell.invert_code, 7) | (cell.start_byte_offset & 0x7F)));
  out.payload.push_back(static_cast<Byte>(cell.output_length_bits - 2));
  out.payload.push_back(0x00);
  out.payload.push_back(type_code(cell.identifier_type));

  auto error =
      std::visit([&](const auto& specific) { return encode_specific(specific, cell, out, fx); },
                 cell.specific);
  if (error) return fail(std::move(*error));

  if (cell.name) append_name(out.payload, *cell.name);
  return out;
}

void save_cells(App& app, Effects& fx) {
  for (std::size_t i = 0; i < app.cells.size(); ++i) {
    if (app.cells[i].identifier_type.kind == IdKind::None) {
      fx.dialogs.show_warning("Ячейка " + std::to_string(i + 1) +
                              ": Не выбран тип идентификатора. Пожалуйста, выберите тип для "
                              "всех ячеек.");
      return;
    }
  }

  // Every cell is encoded before the reader is cleared, so a cell that cannot be sent never
  // leaves the reader without its previous cells.
  std::vector<EncodedCell> encoded;
  encoded.reserve(app.cells.size());
  for (std::size_t i = 0; i < app.cells.size(); ++i) {
    auto cell = encode_cell(app.cells[i], fx);
    if (!cell) {
      report_save_error(i, cell.error(), fx);
      return;
    }
    encoded.push_back(std::move(cell.value()));
  }

  if (!fx.dialogs.ask_yes_no(kSaveQuestion)) return;
  send_clear(fx);

  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (auto error = write_cell(i, encoded[i], fx)) {
      report_save_error(i, *error, fx);
      send_clear(fx);
      refresh_cell_status(app, fx);
      return;
    }
  }
  refresh_cell_status(app, fx);
}

void refresh_cell_status(App& app, Effects& fx) {
  probe_cells(fx.link, fx.trace, app.cell_status, "Final ");
}

void clear_reader_cells(App& app, Effects& fx) {
  if (!fx.dialogs.ask_yes_no(kClearQuestion)) return;
  send_clear(fx);
  refresh_cell_status(app, fx);
}

}  // namespace velt::kvr

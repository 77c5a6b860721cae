/*
 * Holds the cell editor's model of a reader cell: field_descriptors lists the rows for a cell, and
 * field_value and update_field read and write any row as text by its name. The fixed fields are
 * handled directly. Fields of the type-specific data go through the `access` overloads, chosen by
 * std::visit on the SpecificData variant. Here the same code path reads (text null) and writes,
 * and an unknown name is a no-op. The list operations keep each cell's number equal to its
 * position and set end_valid_cells on the last cell, except add_cell, which only clears the
 * earlier flags.
 */
#include "utils/kv_r/cells/cell.hpp"

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velt::kvr {

namespace {

using IdKind = IdentifierType::Kind;
using EncKind = EncryptionMethod::Kind;

// The longest name, in bytes, that an edit may set.
constexpr std::size_t kMaxNameBytes = 16;
// Key text keeps at most 48 hex digits after filtering.
constexpr std::size_t kKeyDigits = 48;
// Six hex digits, the three AID bytes.
constexpr std::size_t kAidDigits = 6;

// The types the editor offers, in pick-list order.
constexpr std::array<IdKind, 6> kChoosableTypes = {IdKind::None,          IdKind::Khz125,
                                                   IdKind::MifareClassic, IdKind::Iso15693,
                                                   IdKind::MifareDesfire, IdKind::Ble};
// The order here is the pick-list order, and encryption_options cuts the list at a given method.
constexpr std::array<EncKind, 5> kNamedMethods = {
    EncKind::None, EncKind::TripleDes, EncKind::TripleK3Des, EncKind::Aes128, EncKind::Crypto1};
constexpr std::array<WiegandSpeed, 4> kSpeeds = {WiegandSpeed::Standard, WiegandSpeed::X2,
                                                 WiegandSpeed::X4, WiegandSpeed::X8};

// Decimal 0..255 with an optional leading "+"; anything else is 0.
std::uint8_t parse_byte(std::string_view text) {
  // A single leading "+" is dropped; empty text, or "+" alone, is 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Any overflow gives 0 rather than a clamp: "256" and "999" both parse to 0.
    if (value > 255) return 0;
  }
  return static_cast<std::uint8_t>(value);
}

// Only the exact text "true" is true; "True" or "1" are false.
bool parse_bool(std::string_view text) {
  return text == "true";
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

// ASCII only, whatever the process locale is.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The text is matched against each method's display text; anything else becomes Unknown with raw
// 0.
EncryptionMethod parse_encryption(const std::string& text) {
  for (EncKind kind : kNamedMethods) {
    if (display_text(EncryptionMethod{kind}) == text) return EncryptionMethod{kind};
  }
  return EncryptionMethod{EncKind::Unknown, 0};
}

// Each change of type starts from default data; ISO 15693, BLE, none and unknown types carry no
// specific fields.
SpecificData specific_for(IdKind kind) {
  switch (kind) {
    case IdKind::Khz125:
      return Khz125Data{};
    case IdKind::MifareClassic:
      return MifareClassicData{};
    case IdKind::MifareDesfire:
      return MifareDesfireData{};
    default:
      return OtherData{};
  }
}

// Reads (`text` null) or writes the named field of `data`; returns whether the variant has it.
bool access(Khz125Data& d, std::string_view name, const std::string* text, std::string& out) {
  // A false return tells the caller the name is not a field of this variant: update_field then
  // does nothing and field_value returns an empty string.
  bool* flag = nullptr;
  if (name == "emm_enabled") flag = &d.emm_enabled;
  if (name == "hid_enabled") flag = &d.hid_enabled;
  if (name == "indala_enabled") flag = &d.indala_enabled;
  if (flag == nullptr) return false;
  if (text) {
    *flag = parse_bool(*text);
  } else {
    out = bool_text(*flag);
  }
  return true;
}

template <class D>
bool access_common(D& d, std::string_view name, const std::string* text, std::string& out) {
  bool* flag = nullptr;
  if (name == "proximity_after_auth") flag = &d.proximity_after_auth;
  if (name == "output_from_secure") flag = &d.output_from_secure;
  if (name == "drop_manufacturer_code") flag = &d.drop_manufacturer_code;
  if (name == "authentication") flag = &d.authentication;
  if constexpr (std::is_same_v<D, MifareClassicData>) {
    if (name == "no_proximity_plus") flag = &d.no_proximity_plus;
  } else {
    if (name == "no_proximity") flag = &d.no_proximity;
  }
  if (flag != nullptr) {
    if (text) {
      *flag = parse_bool(*text);
    } else {
      out = bool_text(*flag);
    }
    return true;
  }
  if (name == "encryption") {
    if (text) {
      // An unrecognised method becomes Unknown with raw 0.
      d.encryption = parse_encryption(*text);
    } else {
      out = display_text(d.encryption);
    }
    return true;
  }
  if (name == "key") {
    if (text) {
      // Example: "ab:cd" is stored as "ABCD".
      d.key = upper(hex_filter(*text, kKeyDigits));
    } else {
      out = d.key;
    }
    return true;
  }
  return false;
}

bool access(MifareClassicData& d, std::string_view name, const std::string* text,
            std::string& out) {
  if (name == "block_number") {
    if (text) {
      // Out-of-range text becomes 0; the row's maximum of 15 is not checked here.
      d.block_number = parse_byte(*text);
    } else {
      out = std::to_string(d.block_number);
    }
    return true;
  }
  return access_common(d, name, text, out);
}

bool access(MifareDesfireData& d, std::string_view name, const std::string* text,
            std::string& out) {
  if (name == "fid") {
    if (text) {
      d.fid = parse_byte(*text);
    } else {
      out = std::to_string(d.fid);
    }
    return true;
  }
  if (name == "aid") {
    if (text) {
      // Example: "0a-1b-2c-3d" keeps six digits and is stored as "0A1B2C".
      d.aid = upper(hex_filter(*text, kAidDigits));
    } else {
      out = d.aid;
    }
    return true;
  }
  return access_common(d, name, text, out);
}

bool access(OtherData&, std::string_view, const std::string*, std::string&) {
  return false;
}

FieldDescriptor row(std::string name, std::string label, std::string kind) {
  FieldDescriptor d;
  d.name = std::move(name);
  d.label = std::move(label);
  d.kind = std::move(kind);
  return d;
}

// The minimum is always 0.
FieldDescriptor number_row(std::string name, std::string label, std::uint32_t max) {
  FieldDescriptor d = row(std::move(name), std::move(label), "number");
  d.minimum = 0;
  d.maximum = max;
  return d;
}

FieldDescriptor select_row(std::string name, std::string label, std::vector<std::string> options) {
  FieldDescriptor d = row(std::move(name), std::move(label), "select");
  d.options = std::move(options);
  return d;
}

FieldDescriptor text_row(std::string name, std::string label, std::size_t max_length) {
  FieldDescriptor d = row(std::move(name), std::move(label), "text");
  d.max_length = max_length;
  return d;
}

// Options run from None up to and including `last`: Crypto1 gives all five, Aes128 stops before
// CRYPTO1.
std::vector<std::string> encryption_options(EncKind last) {
  std::vector<std::string> options;
  for (EncKind kind : kNamedMethods) {
    options.push_back(display_text(EncryptionMethod{kind}));
    if (kind == last) break;
  }
  return options;
}

// The five flags shared by the Classic and DESFire rows, in row order, with the two labels
// that differ.
void add_card_flags(std::vector<FieldDescriptor>& rows, const char* no_proximity_name,
                    const char* no_proximity_label, const char* drop_label) {
  rows.push_back(row("proximity_after_auth", "Proximity Check после авторизации", "bool"));
  rows.push_back(row("output_from_secure", "Выдавать из защищённой области", "bool"));
  rows.push_back(row(no_proximity_name, no_proximity_label, "bool"));
  rows.push_back(row("drop_manufacturer_code", drop_label, "bool"));
  rows.push_back(row("authentication", "Авторизация", "bool"));
}

void mark_last_only(std::vector<WriteCellData>& cells) {
  // On an empty list nothing is marked.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i].end_valid_cells = i + 1 == cells.size();
}

void settle_loaded(WriteCellData& cell, std::size_t position) {
  // A cell with no type (None, or Unknown with raw 0) is reset to the default type; the number is
  // then set from the list position.
  if (!has_identifier_type(cell.identifier_type)) cell.identifier_type = IdentifierType{};
  cell.cell_number = static_cast<std::uint8_t>(position);
}

}  // namespace

std::string display_text(const IdentifierType& type) {
  switch (type.kind) {
    case IdKind::None:
      return "---";
    case IdKind::Khz125:
      return "125 кГц";
    case IdKind::MifareClassic:
      return "MIFARE Plus/Classic";
    case IdKind::Iso15693:
      return "ISO 15693";
    case IdKind::MifareDesfire:
      return "MIFARE DESFire";
    case IdKind::Ble:
      return "BLE";
    case IdKind::Unknown:
      break;
  }
  // An unknown type shows its raw value, so a value read from a device stays visible.
  return "Unknown (" + std::to_string(type.raw) + ")";
}

std::string display_text(const EncryptionMethod& method) {
  switch (method.kind) {
    case EncKind::None:
      return "None";
    case EncKind::TripleDes:
      return "3DES";
    case EncKind::TripleK3Des:
      return "3K3DES";
    case EncKind::Aes128:
      return "AES-128";
    case EncKind::Crypto1:
      return "CRYPTO1";
    case EncKind::Unknown:
      break;
  }
  return "Unknown (" + std::to_string(method.raw) + ")";
}

std::string display_text(WiegandSpeed speed) {
  switch (speed) {
    case WiegandSpeed::Standard:
      return "Standard";
    case WiegandSpeed::X2:
      return "X2";
    case WiegandSpeed::X4:
      return "X4";
    case WiegandSpeed::X8:
      return "X8";
  }
  // Reached only for a value outside the four enumerators.
  return "Standard";
}

WriteCellData new_cell(std::size_t position) {
  WriteCellData cell;
  // All other fields keep their defaults.
  cell.cell_number = static_cast<std::uint8_t>(position);
  return cell;
}

std::vector<FieldDescriptor> field_descriptors(const WriteCellData& cell, std::size_t position) {
  std::vector<std::string> speeds;
  for (WiegandSpeed s : kSpeeds) speeds.push_back(display_text(s));
  std::vector<std::string> types;
  for (IdKind kind : kChoosableTypes) {
    // BLE is offered only for the first cell.
    if (kind == IdKind::Ble && position != 0) continue;
    types.push_back(display_text(IdentifierType{kind}));
  }

  std::vector<FieldDescriptor> rows;
  rows.push_back(number_row("cell_number", "Номер ячейки", 7));
  rows.push_back(row("end_valid_cells", "Флаг окончания валидных ячеек", "bool"));
  rows.push_back(row("right_parity", "Правая чётность", "bool"));
  rows.push_back(row("invert_right_parity", "Инверсия правой чётности", "bool"));
  rows.push_back(select_row("speed", "Скорость передачи Wiegand", std::move(speeds)));
  rows.push_back(row("invert_left_parity", "Инверсия левой чётности", "bool"));
  rows.push_back(row("left_parity", "Левая чётность", "bool"));
  rows.push_back(number_row("start_byte_offset", "С какого байта выдавать код", 127));
  rows.push_back(row("invert_code", "Инверсия выдаваемого кода", "bool"));
  rows.push_back(select_row("output_length_bits", "Длина выходного интерфейса (бит)",
                            {"24", "26", "33", "34", "37", "40", "42", "58"}));
  rows.push_back(select_row("identifier_type", "Тип идентификатора", std::move(types)));
  rows.push_back(text_row("name", "Имя ячейки", kMaxNameBytes));

  // The extra rows follow the cell's current type, so after a type change the next call returns
  // the new type's rows.
  switch (cell.identifier_type.kind) {
    case IdKind::Khz125:
      rows.push_back(row("emm_enabled", "EMM включен", "bool"));
      rows.push_back(row("hid_enabled", "HID включен", "bool"));
      rows.push_back(row("indala_enabled", "Indala включен", "bool"));
      break;
    case IdKind::MifareClassic:
      add_card_flags(rows, "no_proximity_plus", "Нет Proximity для Plus X/EV1/EV2",
                     "Отбрасывать код производителя");
      rows.push_back(number_row("block_number", "Номер блока", 15));
      rows.push_back(
          select_row("encryption", "Метод шифрования", encryption_options(EncKind::Crypto1)));
      rows.push_back(text_row("key", "Ключ", 24));
      break;
    case IdKind::MifareDesfire:
      add_card_flags(rows, "no_proximity", "Нет Proximity", "Обрезать код производителя");
      rows.push_back(text_row("aid", "AID карты (hex, 3 байта)", 3));
      rows.push_back(number_row("fid", "FID", 255));
      rows.push_back(
          select_row("encryption", "Метод шифрования", encryption_options(EncKind::Aes128)));
      rows.push_back(text_row("key", "Ключ (hex)", 24));
      break;
    default:
      break;
  }
  return rows;
}

std::string field_value(const WriteCellData& cell, const std::string& name) {
  if (name == "cell_number") return std::to_string(cell.cell_number);
  if (name == "start_byte_offset") return std::to_string(cell.start_byte_offset);
  if (name == "output_length_bits") return std::to_string(cell.output_length_bits);
  if (name == "osdp_address") return std::to_string(cell.osdp_address);
  if (name == "end_valid_cells") return bool_text(cell.end_valid_cells);
  if (name == "right_parity") return bool_text(cell.right_parity);
  if (name == "invert_right_parity") return bool_text(cell.invert_right_parity);
  if (name == "invert_left_parity") return bool_text(cell.invert_left_parity);
  if (name == "left_parity") return bool_text(cell.left_parity);
  if (name == "invert_code") return bool_text(cell.invert_code);
  if (name == "speed") return display_text(cell.speed);
  // Specific-data names are resolved below; a name that no path knows yields "".
  if (name == "identifier_type") return display_text(cell.identifier_type);
  if (name == "name") return cell.name.value_or("");

  // Reading goes through the same accessors as writing, on a copy.
  SpecificData copy = cell.specific;
  std::string out;
  // The accessors take a non-const reference, hence the copy.
  std::visit([&](auto& data) { access(data, name, nullptr, out); }, copy);
  return out;
}

void update_field(WriteCellData& cell, const std::string& name, const std::string& text) {
  if (name == "cell_number") {
    cell.cell_number = parse_byte(text);
  } else if (name == "start_byte_offset") {
    cell.start_byte_offset = parse_byte(text);
  } else if (name == "output_length_bits") {
    cell.output_length_bits = parse_byte(text);
  } else if (name == "osdp_address") {
    cell.osdp_address = parse_byte(text);
  } else if (name == "right_parity") {
    cell.right_parity = parse_bool(text);
  } else if (name == "invert_right_parity") {
    cell.invert_right_parity = parse_bool(text);
  } else if (name == "invert_left_parity") {
    cell.invert_left_parity = parse_bool(text);
  } else if (name == "left_parity") {
    cell.left_parity = parse_bool(text);
  } else if (name == "invert_code") {
    cell.invert_code = parse_bool(text);
  } else if (name == "end_valid_cells") {
    // Kept by the list operations, never edited.
  } else if (name == "speed") {
    // Text matching no speed falls back to Standard.
    cell.speed = WiegandSpeed::Standard;
    for (WiegandSpeed s : kSpeeds) {
      if (display_text(s) == text) cell.speed = s;
    }
  } else if (name == "identifier_type") {
    // Picking the type already chosen is no choice: the options entered stay.
    if (text == display_text(cell.identifier_type)) return;
    // Text matching no choosable type leaves Unknown with raw 0, which has_identifier_type counts
    // as no type.
    cell.identifier_type = IdentifierType{IdKind::Unknown, 0};
    for (IdKind kind : kChoosableTypes) {
      if (display_text(IdentifierType{kind}) == text) {
        cell.identifier_type = IdentifierType{kind};
        break;
      }
    }
    // Options entered for the previous type are dropped here.
    cell.specific = specific_for(cell.identifier_type.kind);
  } else if (name == "name") {
    // An edit that would make the name longer than the reader keeps is refused and the name
    // stays. A longer name can only come from a file; it may still be shortened.
    const std::size_t stored = cell.name ? cell.name->size() : 0;
    // Example: with no stored name, 17 bytes are refused; with a 20-byte name from a file, an
    // 18-byte edit is accepted.
    if (text.size() > kMaxNameBytes && text.size() >= stored) return;
    cell.name = text;
  } else {
    std::string unused;
    // Names that the current variant does not have are ignored.
    std::visit([&](auto& data) { access(data, name, &text, unused); }, cell.specific);
  }
}

std::string hex_filter(const std::string& text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    // The limit counts digits kept, not characters read.
    if (out.size() >= limit) break;
    if (is_hex_digit(c)) out += c;
  }
  return out;
}

bool has_identifier_type(const IdentifierType& type) {
  // An Unknown type with a nonzero raw value still counts as a type.
  return type.kind != IdKind::None && !(type.kind == IdKind::Unknown && type.raw == 0);
}

bool place_loaded_cell(std::vector<WriteCellData>& cells, std::size_t position,
                       WriteCellData cell) {
  // An out-of-range position changes nothing and returns false.
  if (position >= cells.size()) return false;
  settle_loaded(cell, position);
  cells[position] = std::move(cell);
  mark_last_only(cells);
  return true;
}

bool replace_with_loaded_cells(std::vector<WriteCellData>& cells,
                               std::vector<WriteCellData> loaded) {
  // Too many cells leaves the list untouched; otherwise the loaded cells are numbered 0, 1, ...
  // and only the last one is flagged.
  if (loaded.size() > kMaxCells) return false;
  for (std::size_t i = 0; i < loaded.size(); ++i) settle_loaded(loaded[i], i);
  mark_last_only(loaded);
  cells = std::move(loaded);
  return true;
}

void add_cell(std::vector<WriteCellData>& cells, std::optional<std::size_t>& selected_cell,
              std::size_t& last_cell_index) {
  // At capacity nothing is added and the selection moves to the last cell.
  if (cells.size() >= kMaxCells) {
    selected_cell = last_cell_index;
    return;
  }
  for (WriteCellData& cell : cells) cell.end_valid_cells = false;
  const std::size_t position = cells.size();
  cells.push_back(new_cell(position));
  last_cell_index = position;
  selected_cell = position;
}

void remove_cell(std::vector<WriteCellData>& cells, std::optional<std::size_t>& selected_cell,
                 std::size_t& last_cell_index) {
  if (cells.empty()) {
    selected_cell.reset();
    return;
  }
  // Only the last cell is removed; the selection moves to the new last cell, or is cleared when
  // the list becomes empty.
  cells.pop_back();
  last_cell_index = cells.empty() ? 0 : cells.size() - 1;
  mark_last_only(cells);
  if (cells.empty()) {
    selected_cell.reset();
  } else {
    selected_cell = last_cell_index;
  }
}

}  // namespace velt::kvr

// The cell record: editing by field name, editor rows, and the list operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/kv_r/cells/cell.hpp"

namespace velt::kvr {
namespace {

using IdKind = IdentifierType::Kind;
using EncKind = EncryptionMethod::Kind;

// A cell whose type was chosen in the editor, so `specific` matches it.
WriteCellData cell_of(const char* type_text) {
  WriteCellData cell = new_cell(0);
  update_field(cell, "identifier_type", type_text);
  return cell;
}

std::vector<std::string> names_of(const std::vector<FieldDescriptor>& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  return names;
}

// Returns the row with the given name; a missing row records a non-fatal failure and yields an
// empty descriptor, so the caller's later checks still run on a valid reference.
const FieldDescriptor& row_named(const std::vector<FieldDescriptor>& rows,
                                 const std::string& name) {
  for (const auto& r : rows) {
    if (r.name == name) return r;
  }
  // Static, so the returned reference outlives the call.
  static const FieldDescriptor none;
  ADD_FAILURE() << "no row " << name;
  return none;
}

// Known kinds have fixed texts; an unknown kind shows its raw code in parentheses, so code 7 gives
// "Unknown (7)".
TEST(CellRecord, DisplayTexts) {
  EXPECT_EQ(display_text(IdentifierType{IdKind::None}), "---");
  EXPECT_EQ(display_text(IdentifierType{IdKind::Khz125}), "125 кГц");
  EXPECT_EQ(display_text(IdentifierType{IdKind::MifareClassic}), "MIFARE Plus/Classic");
  EXPECT_EQ(display_text(IdentifierType{IdKind::Iso15693}), "ISO 15693");
  EXPECT_EQ(display_text(IdentifierType{IdKind::MifareDesfire}), "MIFARE DESFire");
  EXPECT_EQ(display_text(IdentifierType{IdKind::Ble}), "BLE");
  EXPECT_EQ(display_text(IdentifierType{IdKind::Unknown, 7}), "Unknown (7)");
  EXPECT_EQ(display_text(EncryptionMethod{EncKind::TripleDes}), "3DES");
  EXPECT_EQ(display_text(EncryptionMethod{EncKind::TripleK3Des}), "3K3DES");
  EXPECT_EQ(display_text(EncryptionMethod{EncKind::Aes128}), "AES-128");
  EXPECT_EQ(display_text(EncryptionMethod{EncKind::Crypto1}), "CRYPTO1");
  EXPECT_EQ(display_text(EncryptionMethod{EncKind::Unknown, 255}), "Unknown (255)");
  EXPECT_EQ(display_text(WiegandSpeed::X8), "X8");
}

// A new cell carries the given number, ends the list, and has length 0, no type, no name and the
// variant with no fields.
TEST(CellRecord, NewCellDefaults) {
  const WriteCellData cell = new_cell(3);
  EXPECT_EQ(cell.cell_number, 3);
  EXPECT_TRUE(cell.end_valid_cells);
  EXPECT_EQ(cell.output_length_bits, 0);
  EXPECT_EQ(cell.identifier_type, IdentifierType{IdKind::None});
  EXPECT_FALSE(cell.name.has_value());
  EXPECT_TRUE(std::holds_alternative<OtherData>(cell.specific));
}

// Every edit is read back through field_value, which is what the editor displays.
TEST(CellRecord, UpdateFieldFallbacks) {
  struct Case {
    const char* type;
    const char* field;
    const char* text;
    const char* shown;
  };
  // Numbers take digits with at most one leading '+' and must lie in 0 to 255; anything else reads
  // back as 0, so "300", " 26", "-0" and "++5" give 0 while "007" gives 7. Flags accept only the
  // exact text "true", and speed and encryption accept only their exact option texts, falling back
  // to Standard and "Unknown (0)"; even "Unknown (3)" is not parsed back. Keys and AIDs keep hex
  // digits only, upper-cased, and the AID keeps six: "0x123456789" drops the x and keeps 012345.
  const Case cases[] = {
      {"---", "output_length_bits", "26", "26"},
      {"---", "output_length_bits", "+26", "26"},
      {"---", "output_length_bits", "300", "0"},
      {"---", "output_length_bits", "256", "0"},
      {"---", "output_length_bits", "255", "255"},
      {"---", "output_length_bits", "007", "7"},
      {"---", "output_length_bits", "26 ", "0"},
      {"---", "output_length_bits", " 26", "0"},
      {"---", "output_length_bits", "", "0"},
      {"---", "output_length_bits", "+", "0"},
      {"---", "output_length_bits", "-0", "0"},
      {"---", "output_length_bits", "++5", "0"},
      {"---", "cell_number", "5", "5"},
      {"---", "start_byte_offset", "200", "200"},
      {"---", "osdp_address", "12", "12"},
      {"---", "right_parity", "true", "true"},
      {"---", "invert_code", "True", "false"},
      {"---", "left_parity", "1", "false"},
      {"---", "speed", "X4", "X4"},
      {"---", "speed", "x4", "Standard"},
      {"---", "speed", "", "Standard"},
      {"125 кГц", "hid_enabled", "false", "false"},
      {"125 кГц", "emm_enabled", "yes", "false"},
      {"MIFARE Plus/Classic", "block_number", "+15", "15"},
      {"MIFARE Plus/Classic", "block_number", "999", "0"},
      {"MIFARE Plus/Classic", "encryption", "CRYPTO1", "CRYPTO1"},
      {"MIFARE Plus/Classic", "encryption", "AES-128", "AES-128"},
      {"MIFARE Plus/Classic", "encryption", "aes-128", "Unknown (0)"},
      {"MIFARE Plus/Classic", "encryption", "Unknown (3)", "Unknown (0)"},
      {"MIFARE Plus/Classic", "key", "ab-cd ef gh 12", "ABCDEF12"},
      {"MIFARE Plus/Classic", "no_proximity_plus", "true", "true"},
      {"MIFARE DESFire", "aid", "0x123456789", "012345"},
      {"MIFARE DESFire", "fid", "77", "77"},
      {"MIFARE DESFire", "no_proximity", "true", "true"},
      {"MIFARE DESFire", "encryption", "3K3DES", "3K3DES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.field + " <- '" + c.text + "'");
    // Each case starts from a fresh cell of its type, so no earlier edit leaks in.
    WriteCellData cell = cell_of(c.type);
    update_field(cell, c.field, c.text);
    EXPECT_EQ(field_value(cell, c.field), c.shown);
  }
}

TEST(CellRecord, KeyKeepsAtMostFortyEightDigits) {
  WriteCellData cell = cell_of("MIFARE Plus/Classic");
  // Sixty hex digits plus two non-hex letters: the letters go and the first 48 digits stay, the 24
  // bytes the key row allows.
  update_field(cell, "key", std::string(60, 'a') + "zz");
  EXPECT_EQ(field_value(cell, "key"), std::string(48, 'A'));
  // hex_filter keeps, in order, at most the given count of hex digits: "x1y2z3" with 2 keeps "12".
  EXPECT_EQ(hex_filter("x1y2z3", 2), "12");
  EXPECT_EQ(hex_filter("", 6), "");
}

TEST(CellRecord, NameLengthCountsBytes) {
  WriteCellData cell = new_cell(0);
  update_field(cell, "name", std::string(16, 'n'));
  EXPECT_EQ(cell.name, std::string(16, 'n'));
  // The four Cyrillic letters take eight bytes, within 16, so they are kept; an empty text stores
  // an empty string, not an absent name.
  update_field(cell, "name", "Офис");
  EXPECT_EQ(cell.name, "Офис");
  update_field(cell, "name", "");
  EXPECT_EQ(cell.name, std::string());
}

// A keystroke that would take the name past 16 bytes is refused and the name stays as it was
// (it used to vanish, one keystroke erasing the whole name).
TEST(CellRecord, TypingPastSixteenBytesKeepsTheName) {
  struct Case {
    std::optional<std::string> stored;
    std::string typed;
  };
  for (const Case& c : {
           Case{std::string(16, 'n'), std::string(17, 'n')},
           Case{"Бухгалтери", "Бухгалтерия"},         // 20 bytes, then 22
           Case{"Бухгалте", "Бухгалтер"},             // 16 bytes, then 18: nine letters
           Case{"Бухгалте", "Бухгалтеx"},             // 16 bytes, then 17
           Case{std::nullopt, std::string(40, 'a')},  // a paste into an unnamed cell
       }) {
    SCOPED_TRACE(c.typed);
    WriteCellData cell = new_cell(0);
    // The stored name is set directly, as a file load would set it, so it may already be longer
    // than 16 bytes.
    cell.name = c.stored;
    update_field(cell, "name", c.typed);
    EXPECT_EQ(cell.name, c.stored);
  }
  // A longer name can only come from a file; it can still be cut down, one key at a time.
  WriteCellData cell = new_cell(0);
  // A 20-byte name: typing 19 bytes is kept even though that is still over 16, while adding a byte
  // back to reach 20 is refused and the 19 remain.
  cell.name = std::string(20, 'f');
  update_field(cell, "name", std::string(19, 'f'));
  EXPECT_EQ(cell.name, std::string(19, 'f'));
  update_field(cell, "name", std::string(19, 'f') + "g");
  EXPECT_EQ(cell.name, std::string(19, 'f'));
}

TEST(CellRecord, ChoosingAnotherTypeResetsSpecific) {
  struct Case {
    const char* text;
    IdentifierType type;
    SpecificData specific;
  };
  // Picking a different type replaces the variant with that type's default. The 125 kHz variant
  // gets all three flags on, the block and AID variants get their defaults, and the rest get no
  // fields. Any text that is not an exact option, lower-case "ble" and "Unknown (4)" included,
  // gives the unknown kind with code 0.
  const Case cases[] = {
      {"---", {IdKind::None}, OtherData{}},
      {"125 кГц", {IdKind::Khz125}, Khz125Data{true, true, true}},
      {"MIFARE Plus/Classic", {IdKind::MifareClassic}, MifareClassicData{}},
      {"ISO 15693", {IdKind::Iso15693}, OtherData{}},
      {"MIFARE DESFire", {IdKind::MifareDesfire}, MifareDesfireData{}},
      {"BLE", {IdKind::Ble}, OtherData{}},
      {"Unknown (4)", {IdKind::Unknown, 0}, OtherData{}},
      {"ble", {IdKind::Unknown, 0}, OtherData{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Start from a filled cell of another type so any leftover shows.
    WriteCellData cell =
        cell_of(c.type.kind == IdKind::MifareDesfire ? "MIFARE Plus/Classic" : "MIFARE DESFire");
    // Filling the starting variant's key and authentication means that keeping the old variant
    // instead of replacing it would fail the comparison below.
    update_field(cell, "key", "0011");
    update_field(cell, "authentication", "true");
    update_field(cell, "identifier_type", c.text);
    EXPECT_EQ(cell.identifier_type, c.type);
    EXPECT_EQ(cell.specific, c.specific);
  }
  WriteCellData cell = cell_of("---");
  update_field(cell, "identifier_type", "nonsense");
  EXPECT_EQ(field_value(cell, "identifier_type"), "Unknown (0)");
}

// Picking the type that is already chosen is no choice: keys, AID and flags stay.
TEST(CellRecord, ChoosingTheCurrentTypeAgainChangesNothing) {
  std::vector<WriteCellData> cells;
  for (const char* type :
       {"---", "125 кГц", "MIFARE Plus/Classic", "ISO 15693", "MIFARE DESFire", "BLE"}) {
    // Every type gets the same edits; each lands only where the variant has that field, so each
    // cell ends up holding whatever non-default values its type allows.
    WriteCellData cell = cell_of(type);
    update_field(cell, "emm_enabled", "false");
    update_field(cell, "key", "00112233445566778899AABBCCDDEEFF");
    update_field(cell, "aid", "F51230");
    update_field(cell, "authentication", "true");
    cells.push_back(cell);
  }
  // A type only a file gives, shown as "Unknown (9)", with options of another variant.
  WriteCellData unknown = new_cell(0);
  unknown.identifier_type = IdentifierType{IdKind::Unknown, 9};
  unknown.specific = Khz125Data{false, true, false};
  cells.push_back(unknown);

  // The type text comes from field_value, exactly what the editor shows. For code 9 that text is
  // "Unknown (9)". Picked on a cell of another type, that text yields code 0 and a reset variant,
  // yet here the cell must stay equal.
  for (const WriteCellData& before : cells) {
    const std::string type = field_value(before, "identifier_type");
    SCOPED_TRACE(type);
    WriteCellData cell = before;
    update_field(cell, "identifier_type", type);
    EXPECT_EQ(cell, before);
  }
}

TEST(CellRecord, EditsThatChangeNothing) {
  struct Case {
    const char* type;
    const char* field;
    const char* text;
  };
  // Edits to fields of another variant, to an unknown name, or to end_valid_cells (whose value the
  // list operations keep) leave the whole cell unchanged.
  const Case cases[] = {
      {"MIFARE Plus/Classic", "emm_enabled", "false"},  // a 125 kHz field
      {"MIFARE Plus/Classic", "aid", "123456"},         // a DESFire field
      {"MIFARE DESFire", "block_number", "3"},          // a Classic field
      {"MIFARE DESFire", "no_proximity_plus", "true"},  // the Classic spelling
      {"---", "key", "AABB"},                           // Other has no fields
      {"125 кГц", "end_valid_cells", "false"},
      {"125 кГц", "no_such_field", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.field);
    WriteCellData cell = cell_of(c.type);
    const WriteCellData before = cell;
    update_field(cell, c.field, c.text);
    EXPECT_EQ(cell, before);
  }
}

TEST(CellDescriptors, RowsPerIdentifierType) {
  // The twelve common rows come first, in this order, for every type, including text that names no
  // type; the per-type rows follow, so they start at index 12.
  const std::vector<std::string> common = {
      "cell_number", "end_valid_cells",    "right_parity",    "invert_right_parity",
      "speed",       "invert_left_parity", "left_parity",     "start_byte_offset",
      "invert_code", "output_length_bits", "identifier_type", "name"};
  auto with = [&](std::vector<std::string> extra) {
    auto all = common;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  struct Case {
    const char* type;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"---", common},
      {"ISO 15693", common},
      {"BLE", common},
      {"bogus", common},
      {"125 кГц", with({"emm_enabled", "hid_enabled", "indala_enabled"})},
      {"MIFARE Plus/Classic",
       with({"proximity_after_auth", "output_from_secure", "no_proximity_plus",
             "drop_manufacturer_code", "authentication", "block_number", "encryption", "key"})},
      {"MIFARE DESFire",
       with({"proximity_after_auth", "output_from_secure", "no_proximity", "drop_manufacturer_code",
             "authentication", "aid", "fid", "encryption", "key"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(names_of(field_descriptors(cell_of(c.type), 0)), c.names);
  }
}

TEST(CellDescriptors, LabelsKindsAndLimits) {
  struct Row {
    const char* name;
    const char* label;
    const char* kind;
  };
  const Row common[] = {
      {"cell_number", "Номер ячейки", "number"},
      {"end_valid_cells", "Флаг окончания валидных ячеек", "bool"},
      {"right_parity", "Правая чётность", "bool"},
      {"invert_right_parity", "Инверсия правой чётности", "bool"},
      {"speed", "Скорость передачи Wiegand", "select"},
      {"invert_left_parity", "Инверсия левой чётности", "bool"},
      {"left_parity", "Левая чётность", "bool"},
      {"start_byte_offset", "С какого байта выдавать код", "number"},
      {"invert_code", "Инверсия выдаваемого кода", "bool"},
      {"output_length_bits", "Длина выходного интерфейса (бит)", "select"},
      {"identifier_type", "Тип идентификатора", "select"},
      {"name", "Имя ячейки", "text"},
  };
  const Row classic[] = {
      {"proximity_after_auth", "Proximity Check после авторизации", "bool"},
      {"output_from_secure", "Выдавать из защищённой области", "bool"},
      {"no_proximity_plus", "Нет Proximity для Plus X/EV1/EV2", "bool"},
      {"drop_manufacturer_code", "Отбрасывать код производителя", "bool"},
      {"authentication", "Авторизация", "bool"},
      {"block_number", "Номер блока", "number"},
      {"encryption", "Метод шифрования", "select"},
      {"key", "Ключ", "text"},
  };
  const Row desfire[] = {
      {"no_proximity", "Нет Proximity", "bool"},
      {"drop_manufacturer_code", "Обрезать код производителя", "bool"},
      {"aid", "AID карты (hex, 3 байта)", "text"},
      {"fid", "FID", "number"},
      {"encryption", "Метод шифрования", "select"},
      {"key", "Ключ (hex)", "text"},
  };
  const Row khz[] = {
      {"emm_enabled", "EMM включен", "bool"},
      {"hid_enabled", "HID включен", "bool"},
      {"indala_enabled", "Indala включен", "bool"},
  };
  // Each expected row must exist with its label and kind, and must carry an options list exactly
  // when its kind is select.
  auto check = [](const std::vector<FieldDescriptor>& rows, const auto& expected) {
    for (const Row& r : expected) {
      SCOPED_TRACE(r.name);
      const FieldDescriptor& d = row_named(rows, r.name);
      EXPECT_EQ(d.label, r.label);
      EXPECT_EQ(d.kind, r.kind);
      EXPECT_EQ(d.options.has_value(), std::string(r.kind) == "select");
    }
  };
  const auto classic_rows = field_descriptors(cell_of("MIFARE Plus/Classic"), 0);
  const auto desfire_rows = field_descriptors(cell_of("MIFARE DESFire"), 0);
  check(classic_rows, common);
  check(classic_rows, classic);
  check(desfire_rows, desfire);
  check(field_descriptors(cell_of("125 кГц"), 0), khz);

  using Options = std::vector<std::string>;
  // The length row offers eight bit counts, although an edit accepts any value from 0 to 255; the
  // AID type's encryption list has no CRYPTO1.
  EXPECT_EQ(row_named(classic_rows, "speed").options, (Options{"Standard", "X2", "X4", "X8"}));
  EXPECT_EQ(row_named(classic_rows, "output_length_bits").options,
            (Options{"24", "26", "33", "34", "37", "40", "42", "58"}));
  EXPECT_EQ(row_named(classic_rows, "encryption").options,
            (Options{"None", "3DES", "3K3DES", "AES-128", "CRYPTO1"}));
  EXPECT_EQ(row_named(desfire_rows, "encryption").options,
            (Options{"None", "3DES", "3K3DES", "AES-128"}));
  // Cell numbers run 0 to 7, matching the eight cells the list allows; the key limit of 24 is in
  // bytes (48 hex digits), and the AID limit of 3 bytes is the six digits an edit keeps.
  EXPECT_EQ(row_named(classic_rows, "cell_number").maximum, 7u);
  EXPECT_EQ(row_named(classic_rows, "start_byte_offset").maximum, 127u);
  EXPECT_EQ(row_named(classic_rows, "block_number").maximum, 15u);
  EXPECT_EQ(row_named(classic_rows, "name").max_length, 16u);
  EXPECT_EQ(row_named(classic_rows, "key").max_length, 24u);
  EXPECT_EQ(row_named(desfire_rows, "aid").max_length, 3u);
}

TEST(CellDescriptors, BleOfferedOnlyAtPositionZero) {
  using Options = std::vector<std::string>;
  // At position 0 the type list ends with BLE; at every other position tried, that option is left
  // out.
  const WriteCellData ble = cell_of("BLE");
  EXPECT_EQ(
      row_named(field_descriptors(ble, 0), "identifier_type").options,
      (Options{"---", "125 кГц", "MIFARE Plus/Classic", "ISO 15693", "MIFARE DESFire", "BLE"}));
  for (std::size_t position : {1u, 2u, 7u}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(row_named(field_descriptors(ble, position), "identifier_type").options,
              (Options{"---", "125 кГц", "MIFARE Plus/Classic", "ISO 15693", "MIFARE DESFire"}));
  }
  // A cell already of type BLE still shows it as its value.
  EXPECT_EQ(field_value(ble, "identifier_type"), "BLE");
}

TEST(CellDescriptors, RowsFollowTypeButValuesFollowVariant) {
  WriteCellData cell = cell_of("125 кГц");
  cell.identifier_type = IdentifierType{IdKind::MifareClassic};  // as a file may pair them
  // Rows follow the type: 12 common rows plus the block type's 8 rows gives 20.
  const auto rows = field_descriptors(cell, 0);
  ASSERT_EQ(rows.size(), 20u);
  // Those 8 type rows read empty because the stored variant holds the 125 kHz flags, which still
  // read "true" by name; an absent name and an unknown field also read empty.
  for (std::size_t i = 12; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(field_value(cell, rows[i].name), "");
  }
  EXPECT_EQ(field_value(cell, "emm_enabled"), "true");
  EXPECT_EQ(field_value(cell, "name"), "");
  EXPECT_EQ(field_value(cell, "nothing"), "");
}

// Holds the three values the list operations take by reference, kept as the app keeps them, and
// wraps the calls.
class CellList : public ::testing::Test {
 protected:
  void add(int times = 1) {
    for (int i = 0; i < times; ++i) add_cell(cells, selected, last);
  }
  void remove() { remove_cell(cells, selected, last); }
  std::vector<bool> end_flags() const {
    std::vector<bool> flags;
    for (const auto& c : cells) flags.push_back(c.end_valid_cells);
    return flags;
  }

  std::vector<WriteCellData> cells;
  std::optional<std::size_t> selected;
  // Index of the last cell; it stays 0 when the list is empty.
  std::size_t last = 0;
};

TEST_F(CellList, OnlyTheLastCellEndsTheList) {
  // Each add numbers the new cell by its place, moves the end flag onto it and selects it; a
  // remove moves the flag back onto the new last cell.
  add(2);
  EXPECT_EQ(end_flags(), (std::vector<bool>{false, true}));
  EXPECT_EQ(cells[1].cell_number, 1);
  EXPECT_EQ(selected, 1u);
  remove();
  EXPECT_EQ(end_flags(), (std::vector<bool>{true}));
  EXPECT_EQ(selected, 0u);
  EXPECT_EQ(last, 0u);
}

TEST_F(CellList, NinthCellIsRefusedAndLastSelected) {
  add(8);
  // Selecting an earlier cell first shows that the refused ninth add still moves the selection to
  // the last cell.
  selected = 2;
  add();
  EXPECT_EQ(cells.size(), 8u);
  EXPECT_EQ(selected, 7u);
  EXPECT_EQ(last, 7u);
  for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i].cell_number, i);
}

// Remove always drops the last cell, even with the first one selected, and the selection follows
// the new last cell.
TEST_F(CellList, RemoveDropsTheLastWhicheverIsSelected) {
  add(3);
  cells[0].name = "first";
  selected = 0;
  remove();
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].name, "first");
  EXPECT_EQ(selected, 1u);
  EXPECT_EQ(last, 1u);
  EXPECT_EQ(end_flags(), (std::vector<bool>{false, true}));
}

TEST_F(CellList, RemovingFromShortListsClearsSelection) {
  // Removing the only cell leaves last at 0 and clears the selection.
  add();
  remove();
  EXPECT_TRUE(cells.empty());
  EXPECT_FALSE(selected.has_value());
  EXPECT_EQ(last, 0u);
  // A stale selection on an empty list is cleared by a remove that has nothing to drop.
  selected = 4;
  remove();
  EXPECT_FALSE(selected.has_value());
}

}  // namespace
// Cells from a file as the file has them: every flag set, numbers and types of its own.
std::vector<WriteCellData> loaded_cells(std::size_t count) {
  std::vector<WriteCellData> out;
  for (std::size_t i = 0; i < count; ++i) {
    WriteCellData cell = cell_of("125 кГц");
    // Every cell gets number 7, and end flags are set on alternate cells (i = 0, 2, ...), so the
    // tests can see the list rules rewrite both.
    cell.cell_number = 7;
    cell.end_valid_cells = i % 2 == 0;
    out.push_back(cell);
  }
  return out;
}

TEST_F(CellList, LoadedCellsKeepTheListRules) {
  for (std::size_t count : {1u, 3u, 8u}) {
    SCOPED_TRACE(count);
    cells.clear();
    auto loaded = loaded_cells(count);
    // The first cell gets unknown code 0 and, when there is more than one cell, the last gets code
    // 9; with one cell both are the same cell, hence the count check.
    loaded.front().identifier_type = IdentifierType{IdKind::Unknown, 0};
    if (count > 1) loaded.back().identifier_type = IdentifierType{IdKind::Unknown, 9};
    // Loading renumbers the cells 0 to n-1 and leaves the end flag only on the last, whatever the
    // file said.
    ASSERT_TRUE(replace_with_loaded_cells(cells, loaded));
    ASSERT_EQ(cells.size(), count);
    std::vector<bool> ends(count, false);
    ends.back() = true;
    EXPECT_EQ(end_flags(), ends);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(cells[i].cell_number, i);
    // A type code 0 is no type; any other unknown code stays as the file gave it.
    EXPECT_EQ(cells.front().identifier_type, IdentifierType{});
    if (count > 1) {
      EXPECT_EQ(cells.back().identifier_type, (IdentifierType{IdKind::Unknown, 9}));
    }
    EXPECT_FALSE(has_identifier_type(cells.front().identifier_type));
  }
}

TEST_F(CellList, MoreCellsThanTheReaderHoldsAreRefused) {
  add(2);
  const auto before = cells;
  // Nine cells exceed the eight the list holds, so the load fails and the list is unchanged; an
  // empty load succeeds and empties the list.
  EXPECT_FALSE(replace_with_loaded_cells(cells, loaded_cells(9)));
  EXPECT_EQ(cells, before);
  EXPECT_TRUE(replace_with_loaded_cells(cells, {}));
  EXPECT_TRUE(cells.empty());
}

TEST_F(CellList, OneLoadedCellTakesItsPlaceAndTheListRules) {
  add(3);
  WriteCellData from_file = loaded_cells(1).front();  // ends the list, number 7
  from_file.identifier_type = IdentifierType{IdKind::Unknown, 0};
  // The cell at index 1 takes the loaded variant but keeps its own number and the list's end flag,
  // and code 0 becomes the default type.
  ASSERT_TRUE(place_loaded_cell(cells, 1, from_file));
  EXPECT_EQ(end_flags(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(cells[1].cell_number, 1);
  EXPECT_EQ(cells[1].identifier_type, IdentifierType{});
  EXPECT_EQ(cells[1].specific, from_file.specific);

  // The last place: the flag stays on the last cell, whatever the file said.
  from_file.end_valid_cells = false;
  ASSERT_TRUE(place_loaded_cell(cells, 2, from_file));
  EXPECT_EQ(end_flags(), (std::vector<bool>{false, false, true}));

  const auto before = cells;
  // Index 3 is past the three cells, so placing fails and nothing changes.
  EXPECT_FALSE(place_loaded_cell(cells, 3, from_file));
  EXPECT_EQ(cells, before);
}

// The default type and unknown code 0 count as no type; unknown code 1 and BLE count as chosen.
TEST(CellRecord, IdentifierTypeChosen) {
  EXPECT_FALSE(has_identifier_type(IdentifierType{}));
  EXPECT_FALSE(has_identifier_type(IdentifierType{IdKind::Unknown, 0}));
  EXPECT_TRUE(has_identifier_type(IdentifierType{IdKind::Unknown, 1}));
  EXPECT_TRUE(has_identifier_type(IdentifierType{IdKind::Ble}));
}

}  // namespace velt::kvr

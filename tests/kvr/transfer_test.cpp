// The cell payload, the verified save of the cell list, the slot refresh and the clear.
#include "update/kvr_cells.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kvr/reader_rig.hpp"
#include "sim/kvr_device.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt::kvr {
namespace {

using namespace std::chrono_literals;
using IdKind = IdentifierType::Kind;
using EncKind = EncryptionMethod::Kind;
using Kind = ProtocolError::Kind;

// Builds a 125 kHz cell with default Khz125Data and every other field at its WriteCellData
// default. The encode cases below change only the fields they name.
WriteCellData khz_cell(std::uint8_t number = 0) {
  WriteCellData c;
  c.cell_number = number;
  c.identifier_type = {IdKind::Khz125};
  c.specific = Khz125Data{};
  return c;
}

// The method's extra code is 9 only for EncKind::Unknown and 0 otherwise. The "Classic unknown
// method" case expects that 9 as the payload's method byte, while known methods get their own
// fixed byte. The block number is stored as given, so 16 reaches the encoder's block check.
WriteCellData classic_cell(EncKind method, std::string key, std::uint8_t block = 0) {
  WriteCellData c;
  c.identifier_type = {IdKind::MifareClassic};
  MifareClassicData d;
  d.block_number = block;
  d.encryption = {method, method == EncKind::Unknown ? std::uint8_t{9} : std::uint8_t{0}};
  d.key = std::move(key);
  c.specific = d;
  return c;
}

// The AID stays text, so the cases can check how encode_cell parses mixed case, odd lengths and
// empty strings. The encryption gets only its method.
WriteCellData desfire_cell(std::string aid, EncKind method, std::string key) {
  WriteCellData c;
  c.identifier_type = {IdKind::MifareDesfire};
  MifareDesfireData d;
  d.aid = std::move(aid);
  d.encryption = {method};
  d.key = std::move(key);
  c.specific = d;
  return c;
}

// Writes 2·bytes upper-case hex digits for the byte values A0, A1, and so on. For example,
// digits(3) is "A0A1A2", and i = 17 gives 0xB1, so "B1". The callers here ask for at most 24
// bytes, so each value stays between A0 and B7.
std::string digits(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    static const char* hex = "0123456789ABCDEF";
    out += hex[(0xA0 + i) >> 4 & 0xF];
    out += hex[(0xA0 + i) & 0xF];
  }
  return out;
}

// Bytes A0, A1, ... as `digits` writes them.
Bytes key_of(std::size_t bytes) {
  // Always returns a vector of `bytes` length, so a case can state the key bytes it expects
  // without spelling them out.
  Bytes out;
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<Byte>(0xA0 + i));
  return out;
}

// Appends the parts in the order given, so the payloads below can be written as header, type bytes
// and key.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lists the payload indexes a key should occupy. For example, range(12, 6) is 12 through 17: the
// key follows the 6 header bytes and 6 type bytes.
std::vector<std::size_t> range(std::size_t from, std::size_t count) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

// Default header of a cell 0 that ends the list, output length 0: byte 3 is 0 - 2 = 0xFE.
Bytes header(Byte type) {
  return {0x00, 0x00, 0x00, 0xFE, 0x00, type};
}

// One payload case. `key_bytes` holds the payload positions that encode_cell must report as key,
// and it is empty when no key is sent.
struct EncodeCase {
  const char* what;
  WriteCellData cell;
  Bytes payload;
  std::vector<std::size_t> key_bytes;
};

// Each case changes one default or a small group of defaults. This keeps every byte of the
// expected payload tied to a field set just above it.
std::vector<EncodeCase> encode_cases() {
  std::vector<EncodeCase> cases;

  // Starts from cell number 3 with end_valid_cells cleared. Only byte 0 and the Khz125 defaults
  // differ from header(0x01) plus one byte.
  WriteCellData c = khz_cell(3);
  c.end_valid_cells = false;
  cases.push_back({"number 3, not last; 125 kHz all formats on",
                   c,
                   {0x62, 0x00, 0x00, 0xFE, 0x00, 0x01, 0x00},
                   {}});

  // Reassigning from khz_cell(3) resets the fields the previous case changed. The offset of 200
  // and the length of 26 then appear as bytes 2 and 3, 72 and 0x18.
  c = khz_cell(3);
  c.right_parity = c.left_parity = true;
  c.speed = WiegandSpeed::X4;
  c.start_byte_offset = 200;
  c.output_length_bits = 26;
  c.specific = Khz125Data{false, false, false};
  cases.push_back({"parities, X4, offset 200, length 26; all formats off",
                   c,
                   {0x60, 0x89, 72, 0x18, 0x00, 0x01, 0xE0},
                   {}});

  c = khz_cell();
  c.invert_right_parity = c.invert_left_parity = c.invert_code = true;
  c.speed = WiegandSpeed::X8;
  c.output_length_bits = 1;
  c.specific = Khz125Data{false, true, true};
  cases.push_back(
      {"inversions, X8, length 1; EMM off", c, {0x00, 0x4E, 0x80, 0xFF, 0x00, 0x01, 0x80}, {}});

  // These types have no variant of their own, so each payload is the header plus one 0 byte, 7
  // bytes in all. An Unknown type carries its code, 42, into the type byte.
  const std::pair<IdentifierType, Byte> others[] = {
      {{IdKind::Iso15693}, 0x05}, {{IdKind::Ble}, 0x08}, {{IdKind::Unknown, 42}, 42}};
  for (const auto& [type, code] : others) {
    c = WriteCellData{};
    c.identifier_type = type;
    cases.push_back({"other type", c, concat({header(code), {0x00}}), {}});
  }

  // Block 9 lands at payload index 10, and the six key bytes follow at indexes 12 to 17.
  c = classic_cell(EncKind::Crypto1, digits(6), 9);
  auto& classic = std::get<MifareClassicData>(c.specific);
  classic.proximity_after_auth = classic.no_proximity_plus = classic.authentication = true;
  cases.push_back({"Classic CRYPTO1, 6 key bytes", c,
                   concat({header(0x04), {0x28, 0, 0, 0, 9, 0x04}, key_of(6)}), range(12, 6)});

  // A key is supplied, but with no encryption the payload stops at 12 bytes and no key indexes are
  // reported.
  c = classic_cell(EncKind::None, digits(6));
  std::get<MifareClassicData>(c.specific).output_from_secure = true;
  std::get<MifareClassicData>(c.specific).drop_manufacturer_code = true;
  cases.push_back({"Classic without encryption sends no key",
                   c,
                   concat({header(0x04), {0xD0, 0, 0, 0, 0, 0x00}}),
                   {}});

  // The 24 key bytes end at index 35, so this is the 36-byte upper bound that the size check below
  // accepts.
  cases.push_back({"Classic 3K3DES, 24 key bytes", classic_cell(EncKind::TripleK3Des, digits(24)),
                   concat({header(0x04), {0x80, 0, 0, 0, 0, 0x02}, key_of(24)}), range(12, 24)});
  // The key has 17 bytes of text, but only the first 16 are copied, and the key indexes end at 27.
  cases.push_back({"Classic AES-128 takes the first 16 of 17 bytes",
                   classic_cell(EncKind::Aes128, digits(17)),
                   concat({header(0x04), {0x80, 0, 0, 0, 0, 0x03}, key_of(16)}), range(12, 16)});
  // Lower-case hex is decoded to the same bytes as key_of(16).
  cases.push_back({"Classic 3DES, lower-case digits",
                   classic_cell(EncKind::TripleDes, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
                   concat({header(0x04), {0x80, 0, 0, 0, 0, 0x01}, key_of(16)}), range(12, 16)});
  cases.push_back({"Classic unknown method: its code, 16 key bytes",
                   classic_cell(EncKind::Unknown, digits(16)),
                   concat({header(0x04), {0x80, 0, 0, 0, 0, 9}, key_of(16)}), range(12, 16)});

  // "A1b2C3" becomes A1 B2 C3 at indexes 7 to 9. The fid 0x42 sits at index 10, and the CRYPTO1
  // code 0x04 sits at index 11.
  c = desfire_cell("A1b2C3", EncKind::Crypto1, digits(16));
  auto& desfire = std::get<MifareDesfireData>(c.specific);
  desfire.fid = 0x42;
  desfire.output_from_secure = desfire.drop_manufacturer_code = true;
  cases.push_back({"DESFire: AID in text order, no_proximity off sets bit 5, CRYPTO1 needs 16", c,
                   concat({header(0x06), {0xF0, 0xA1, 0xB2, 0xC3, 0x42, 0x04}, key_of(16)}),
                   range(12, 16)});

  // Sets the three proximity and authentication flags that the earlier DESFire case left false, so
  // the flag byte here is 0x08 instead of 0xF0.
  c = desfire_cell("000001", EncKind::TripleK3Des, digits(24));
  std::get<MifareDesfireData>(c.specific).no_proximity = true;
  std::get<MifareDesfireData>(c.specific).authentication = true;
  std::get<MifareDesfireData>(c.specific).proximity_after_auth = true;
  cases.push_back({"DESFire 3K3DES, 24 key bytes: the 36-byte maximum", c,
                   concat({header(0x06), {0x08, 0x00, 0x00, 0x01, 0x00, 0x02}, key_of(24)}),
                   range(12, 24)});

  // The unreadable key "xyz" is never decoded when the method is None, so encoding succeeds.
  cases.push_back({"DESFire without encryption ignores an unreadable key",
                   desfire_cell("ABCDEF", EncKind::None, "xyz"),
                   concat({header(0x06), {0xA0, 0xAB, 0xCD, 0xEF, 0x00, 0x00}}),
                   {}});

  // The type byte follows identifier_type (0x05), but the bytes after it come from the
  // MifareClassicData variant.
  c = classic_cell(EncKind::None, "");
  c.identifier_type = {IdKind::Iso15693};
  cases.push_back({"a type paired with another variant sends that variant",
                   c,
                   concat({header(0x05), {0x80, 0, 0, 0, 0, 0}}),
                   {}});

  // Expected payload of a named 125 kHz cell. The 7 plain bytes are zero-padded to offset 80, then
  // the first 16 bytes of the name follow, filled with FF up to 16, for 96 bytes in all.
  auto named = [](std::string name) {
    Bytes p = concat({header(0x01), {0x00}});
    p.resize(80, 0x00);
    Bytes block(name.begin(),
                name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 16)));
    block.resize(16, 0xFF);
    return concat({p, block});
  };
  // The same cell is reused with three names. An empty name still adds the 16-byte FF block,
  // because the test at 284 checks whether a name is set, not whether it has length.
  c = khz_cell();
  c.name = "A";
  cases.push_back({"name A padded to offset 80, then FF", c, named("A"), {}});
  c.name = "";
  cases.push_back({"an empty name is still a name block", c, named(""), {}});
  c.name = "ДверьВход";  // 18 bytes: cut inside the ninth letter
  cases.push_back({"a long name is cut at 16 bytes", c, named("ДверьВход"), {}});

  // "Офис" takes 8 bytes in UTF-8, so offsets 80 to 87 hold the name and 88 to 95 hold FF. The key
  // indexes remain 12 to 17.
  c = classic_cell(EncKind::Crypto1, digits(6));
  c.name = "Офис";
  Bytes keyed = concat({header(0x04), {0x80, 0, 0, 0, 0, 0x04}, key_of(6)});
  keyed.resize(80, 0x00);
  const std::string office = "Офис";
  keyed.insert(keyed.end(), office.begin(), office.end());
  keyed.resize(96, 0xFF);
  cases.push_back({"a named keyed cell keeps the key indexes", c, keyed, range(12, 6)});
  return cases;
}

// One rig serves every case, because encoding must neither warn nor trace. The checks after the
// loop prove that across all cases.
TEST(EncodeCell, PayloadBitForBit) {
  testing::ReaderRig rig;
  for (const auto& tc : encode_cases()) {
    SCOPED_TRACE(tc.what);
    auto encoded = encode_cell(tc.cell, rig.fx);
    // ASSERT stops the case before `encoded->` is read on an error.
    ASSERT_TRUE(encoded) << encoded.error().message;
    // Payloads are compared as hex lists, so a mismatch prints readable bytes.
    EXPECT_EQ(hex2_list(encoded->payload), hex2_list(tc.payload));
    EXPECT_EQ(encoded->key_bytes, tc.key_bytes);
    const std::size_t size = encoded->payload.size();
    // Checks the size rule for every case: 96 bytes when a name is set, otherwise 7 bytes, or from
    // 12 to 36 bytes for the keyed variants.
    EXPECT_TRUE(tc.cell.name ? size == 96 : size == 7 || (size >= 12 && size <= 36)) << size;
  }
  EXPECT_TRUE(rig.dialogs.warnings.empty());
  EXPECT_EQ(rig.trace.str(), "");
}

// Each case breaks more than one rule or just one. The first check that fails decides the message,
// which always comes with Kind::InvalidDataLength. Warnings number cells from cell_number + 1, and
// only the quantity and block checks write a trace line.
TEST(EncodeCell, ValidationMessagesInByteOrder) {
  struct Case {
    const char* what;
    WriteCellData cell;
    std::string message;
    std::vector<std::string> warnings;
    std::string trace;
  };
  // Copies the cell and sets its number, so a case can show cell_number + 1 in its warning.
  auto numbered = [](WriteCellData c, std::uint8_t n) {
    c.cell_number = n;
    return c;
  };
  const Case cases[] = {
      {"cell number 8 beats a bad block",
       numbered(classic_cell(EncKind::None, "", 16), 8),
       "Неверное количество ячеек",
       {},
       "in cell quantity\n"},
      {"block 16 beats a bad key",
       classic_cell(EncKind::Crypto1, "1", 16),
       "Неверный номер блока",
       {},
       "in block number\n"},
      {"Classic CRYPTO1 key of 5 bytes",
       classic_cell(EncKind::Crypto1, digits(5)),
       "Неверная длина ключа",
       {},
       ""},
      {"Classic key with an odd digit count is refused, not zeroed",
       classic_cell(EncKind::Crypto1, digits(6).substr(1)),
       "Неверная длина ключа",
       {},
       ""},
      {"Classic key with a non-hex character",
       classic_cell(EncKind::Aes128, "G" + digits(16)),
       "Неверная длина ключа",
       {},
       ""},
      {"Classic 3K3DES key of 16 bytes",
       classic_cell(EncKind::TripleK3Des, digits(16)),
       "Неверная длина ключа",
       {},
       ""},
      {"DESFire AID of two bytes",
       numbered(desfire_cell("A1B2", EncKind::None, ""), 3),
       "Неверный AID",
       {"AID должен быть 3 байта для ячейки 4"},
       ""},
      {"DESFire empty AID",
       desfire_cell("", EncKind::None, ""),
       "Неверный AID",
       {"AID должен быть 3 байта для ячейки 1"},
       ""},
      {"DESFire AID of odd length",
       numbered(desfire_cell("A1B2C", EncKind::None, ""), 6),
       "Неверный AID",
       {"Ошибка в AID ячейки 7"},
       ""},
      {"DESFire undecodable key",
       numbered(desfire_cell("A1B2C3", EncKind::Aes128, digits(16) + "0"), 2),
       "Неверный ключ шифрования",
       {"Ошибка в ключе ячейки 3"},
       ""},
      {"DESFire CRYPTO1 with 6 key bytes needs 16",
       desfire_cell("A1B2C3", EncKind::Crypto1, digits(6)),
       "Неверная длина ключа шифрования",
       {},
       ""},
  };
  // A fresh rig for each case keeps its warnings and trace apart from the others.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    testing::ReaderRig rig;
    auto encoded = encode_cell(tc.cell, rig.fx);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), (ProtocolError{Kind::InvalidDataLength, tc.message}));
    EXPECT_EQ(rig.dialogs.warnings, tc.warnings);
    EXPECT_EQ(rig.trace.str(), tc.trace);
  }
}

// The confirmation text is compared verbatim, so its spelling must match the one save_cells shows.
constexpr const char* kQuestion =
    "Вы уверены, что хотите сохранить изменения? Данные прошлой конфигураци будут утеряны";

// Three cells in slots 0 to 2: a 125 kHz cell, a CRYPTO1 Classic cell with a 6-byte key, and a
// named DESFire cell. The last cell keeps the default end_valid_cells.
struct SaveCells : ::testing::Test, testing::ReaderRig {
  void SetUp() override {
    WriteCellData a = khz_cell(0);
    a.end_valid_cells = false;
    WriteCellData b = classic_cell(EncKind::Crypto1, digits(6));
    b.cell_number = 1;
    b.end_valid_cells = false;
    WriteCellData c = desfire_cell("A1B2C3", EncKind::None, "");
    c.cell_number = 2;
    c.name = "Склад";
    app.cells = {a, b, c};
  }
  // Queues the reply that FakeDialogs gives to the next yes/no question.
  void answer(bool yes) { dialogs.yes_no_answers.push_back(yes); }
  // 0xEE in every slot lets a test see whether the reader was written or cleared.
  void seed_reader() {
    for (auto& slot : device.cells) slot = Bytes{0xEE};
  }
};

// Expects 15 commands, then the 8 status queries of the closing read, 23 in all.
TEST_F(SaveCells, WritesVerifiesAndRefreshes) {
  answer(true);
  save_cells(app, fx);

  EXPECT_EQ(dialogs.questions, std::vector<std::string>{kQuestion});
  EXPECT_TRUE(dialogs.warnings.empty());
  // The clear, every slot read empty, each cell written and checked, the closing read.
  std::vector<Byte> expected = {CMD_CLEAR_CELLS, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1};
  expected.insert(expected.end(), 8, CMD_CELL_STATUS);
  EXPECT_EQ(commands(), expected);
  for (std::size_t i = 0; i < app.cells.size(); ++i) {
    auto encoded = encode_cell(app.cells[i], fx);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(device.cells[i], encoded->payload) << "slot " << i;
    EXPECT_EQ(count_line("--CELL " + std::to_string(i) + " SAVED--"), 1u);
  }
  // Aggregate initialization leaves slots 3 to 7 false, which matches the trace line checked next.
  EXPECT_EQ(app.cell_status, (std::array<bool, 8>{true, true, true}));
  EXPECT_EQ(count_line("Final cell_status: [true, true, true, false, false, false, false, false]"),
            1u);
  // One 50 ms pause follows each write. Here 3 cells, each confirmed at once, give 3 pauses.
  EXPECT_EQ(pauses(50ms), 3u);
  EXPECT_EQ(app.cells.size(), 3u);
}

// Dropping the first cell moves the keyed Classic cell to slot 0. Its payload key bytes 12 to 17
// become frame bytes 15 to 20 after the frame's three leading bytes.
TEST_F(SaveCells, KeyBytesAreHiddenInTheTrace) {
  app.cells.erase(app.cells.begin());
  app.cells[0].cell_number = 0;
  answer(true);
  save_cells(app, fx);

  const auto payload = encode_cell(app.cells[0], fx)->payload;
  const Bytes frame = build_frame(CMD_WRITE_CELL, payload);
  std::string expected = "sent: [";
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i != 0) expected += ", ";
    // Builds the expected trace line. Key positions print as "**", and every other byte prints as
    // the two digits that hex2_list gives for a one-byte list.
    expected += (i >= 15 && i < 21) ? "**" : hex2_list(ByteView(&frame[i], 1)).substr(1, 2);
  }
  expected += "]";
  EXPECT_EQ(count_line(expected), 1u) << trace.str();
  // No run of the key's bytes may appear anywhere in the trace, not only in the sent line.
  EXPECT_EQ(trace.str().find("A1, A2, A3"), std::string::npos) << trace.str();
  EXPECT_EQ(device.cells[0], payload);  // the reader still gets the key
}

// Only the first cell without a type is named, as "2" from list index 1. Cell 3 is not reported,
// and the check happens before any question or request.
TEST_F(SaveCells, AnyCellWithoutTypeBlocksBeforeTheQuestion) {
  app.cells[1].identifier_type = {IdKind::None};
  app.cells[2].identifier_type = {IdKind::None};
  answer(true);
  save_cells(app, fx);
  EXPECT_EQ(dialogs.warnings,
            std::vector<std::string>{"Ячейка 2: Не выбран тип идентификатора. Пожалуйста, "
                                     "выберите тип для всех ячеек."});
  EXPECT_TRUE(dialogs.questions.empty());
  EXPECT_TRUE(wire->requests.empty());
}

// Answering no ends the save after the question, before any request.
TEST_F(SaveCells, NoSendsNothing) {
  answer(false);
  save_cells(app, fx);
  EXPECT_EQ(dialogs.questions.size(), 1u);
  EXPECT_TRUE(wire->requests.empty());
}

// All cells are encoded before the reader is touched. The encoder's warning counts from
// cell_number (5 + 1 = 6), while the save's warning counts from list index 2 + 1 = 3, and the
// trace uses the index 2 itself.
TEST_F(SaveCells, InvalidCellIsReportedBeforeTheReaderIsTouched) {
  seed_reader();
  std::get<MifareDesfireData>(app.cells[2].specific).aid = "A1B2";
  app.cells[2].cell_number = 5;  // the first warning counts from cell_number, the second from i
  answer(true);
  save_cells(app, fx);

  EXPECT_EQ(dialogs.warnings,
            (std::vector<std::string>{"AID должен быть 3 байта для ячейки 6",
                                      "Ошибка сохранения ячейки 3: Неверный AID"}));
  EXPECT_EQ(count_line("Error saving cell 2: InvalidDataLength(\"Неверный AID\")"), 1u);
  EXPECT_TRUE(dialogs.questions.empty());
  EXPECT_TRUE(wire->requests.empty());
  // Every slot still holds the 0xEE seed, so nothing was cleared.
  for (const auto& slot : device.cells) EXPECT_EQ(slot, Bytes{0xEE});
}

// Index 8 is the first cell numbered 8, so it fails the quantity check and is named 9. Encoding
// stops there, which is why "in cell quantity" appears once, not twice.
TEST_F(SaveCells, NinthCellFailsOnItsNumber) {
  app.cells.clear();
  for (std::uint8_t i = 0; i < 10; ++i) app.cells.push_back(khz_cell(i));
  answer(true);
  save_cells(app, fx);
  EXPECT_EQ(dialogs.warnings,
            std::vector<std::string>{"Ошибка сохранения ячейки 9: Неверное количество ячеек"});
  EXPECT_EQ(count_line("in cell quantity"), 1u);
  EXPECT_TRUE(wire->requests.empty());
}

// A cell still unconfirmed after three attempts does not stop the save, but the save ends by
// naming it, on screen and in the trace: the reader may not hold it.
TEST_F(SaveCells, UnconfirmedCellIsTriedThreeTimesThenNamedAtTheEnd) {
  // The writes of cell 1 are never confirmed, so the five written exchanges are cell 0 once, cell
  // 1 three times and cell 2 once. That gives 10 commands between the 9 of the clear check and the
  // 8 of the closing read, and 5 pauses.
  device.fail_status_for_slot = 1;
  answer(true);
  save_cells(app, fx);

  const std::vector<Byte> cells_part = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  const std::vector<Byte> sent = commands();
  const std::vector<Byte> written(sent.begin() + 9, sent.end() - 8);
  EXPECT_EQ(written, cells_part);
  EXPECT_EQ(count_line("trying to save cell 1"), 3u);
  EXPECT_EQ(count_line("NOPE"), 3u);
  EXPECT_EQ(count_line("--CELL 2 SAVED--"), 1u);
  EXPECT_EQ(pauses(50ms), 5u);
  const std::string verdict = "Считыватель хранит не то, что сохранялось: ячейка 2 не подтверждена";
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{verdict});
  // The last line of the save, after the closing read.
  EXPECT_EQ(trace_lines().back(), verdict);
}

// Status replies for every slot except 1 are replaced with a zero payload. Slots 0 and 2 then fail
// three times each, which gives 6 "NOPE" lines, and they are named 1 and 3.
TEST_F(SaveCells, EveryUnconfirmedCellIsNamedInListOrder) {
  // Slots 0 and 2 never report their cell.
  wire->responder = [&](ByteView request) {
    Bytes reply = device.receive(request);
    // request[3] is the slot byte of a status query, as this rig's checks read it.
    if (request[1] == CMD_CELL_STATUS && request[3] != 1) {
      reply = build_frame(CMD_CELL_STATUS, Bytes{0x00, 0x00});
    }
    return reply;
  };
  answer(true);
  save_cells(app, fx);
  EXPECT_EQ(count_line("NOPE"), 6u);
  const std::string verdict =
      "Считыватель хранит не то, что сохранялось: ячейка 1 не подтверждена, ячейка 3 не "
      "подтверждена";
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{verdict});
  EXPECT_EQ(count_line(verdict), 1u);
}

// The cell is numbered 5 but is checked at list position 0, so the three checks all fail. The
// closing read then finds slot 5 held beyond the one-cell list and names it "ячейка 6 не очищена".
TEST_F(SaveCells, StatusIsCheckedOnTheListPosition) {
  app.cells = {khz_cell(5)};
  answer(true);
  save_cells(app, fx);
  EXPECT_EQ(count_line("NOPE"), 3u);
  // Three status queries for slot 0 after the check of the clear and before the closing read,
  // although the cell sits in slot 5.
  std::size_t slot0_queries = 0;
  // Starting at 9 skips the clear and its 8 slot reads, and `r + 8 < size` leaves out the 8
  // queries of the closing read.
  for (std::size_t r = 9; r + 8 < wire->requests.size(); ++r) {
    if (wire->requests[r][1] == CMD_CELL_STATUS && wire->requests[r][3] == 0) ++slot0_queries;
  }
  EXPECT_EQ(slot0_queries, 3u);
  EXPECT_TRUE(device.used(5));
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{"Считыватель хранит не то, что "
                                                       "сохранялось: ячейка 1 не подтверждена, "
                                                       "ячейка 6 не очищена"});
}

// The checks after the writes only decide whether a cell is written again; the closing read of
// the slots decides the verdict, so a cell the reader holds is not named although its checks
// never got through.
TEST_F(SaveCells, AStatusReplyWithoutItsStatusByteIsAskedOnceMoreThenCountsAsUnconfirmed) {
  // Only the first six status replies after the first write can be spoiled, so the closing read
  // always sees slot 0 intact. For "both asks lost", replies 1 and 2 fail, so the first write
  // counts as unconfirmed; the second write's reply 3 confirms, giving 2 writes, 1 NOPE and 3
  // queries.
  struct Case {
    const char* name;
    std::vector<int> spoiled;  // status replies (from 1) cut to `cut_to` bytes
    std::size_t cut_to;
    std::size_t writes;
    std::size_t nopes;
    std::size_t queries;  // status queries after the first write, before the closing read
  };
  const Case cases[] = {
      // Asked again at once: the first write is confirmed.
      {"one reply lost", {1}, 0, 1, 0, 2},
      {"one reply of 4 bytes", {1}, 4, 1, 0, 2},
      // Both asks of the first write fail: it counts as unconfirmed, the second is confirmed.
      {"both asks lost", {1, 2}, 0, 2, 1, 3},
      // Every ask fails: three writes, each asked twice, none confirmed.
      {"never", {1, 2, 3, 4, 5, 6}, 4, 3, 3, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ReaderRig rig;
    rig.app.cells = {khz_cell(0)};
    int status_replies = 0;  // after the first write
    bool written = false;
    // `written` turns true at the first write, so the replies to the clear's check are never
    // counted or spoiled.
    rig.wire->responder = [&](ByteView request) {
      Bytes reply = rig.device.receive(request);
      written = written || request[1] == CMD_WRITE_CELL;
      if (written && request[1] == CMD_CELL_STATUS && ++status_replies <= 6 &&
          std::count(c.spoiled.begin(), c.spoiled.end(), status_replies) > 0) {
        reply.resize(std::min(reply.size(), c.cut_to));
      }
      return reply;
    };
    rig.dialogs.yes_no_answers.push_back(true);
    save_cells(rig.app, rig.fx);
    EXPECT_EQ(rig.count_line("trying to save cell 0"), c.writes);
    EXPECT_EQ(rig.count_line("NOPE"), c.nopes);
    // Three NOPE lines mean all three writes failed, so no SAVED line is printed. The closing read
    // still finds the cell, which is why cell_status and the empty warnings hold in every case.
    const bool confirmed = c.nopes < 3;
    EXPECT_EQ(rig.count_line("--CELL 0 SAVED--"), confirmed ? 1u : 0u);
    EXPECT_EQ(rig.dialogs.warnings, std::vector<std::string>{});
    EXPECT_EQ(rig.app.cell_status, (CellStatus{true}));
    std::size_t queries = 0;
    for (std::size_t r = 9; r + 8 < rig.wire->requests.size(); ++r) {
      if (rig.wire->requests[r][1] == CMD_CELL_STATUS) ++queries;
    }
    EXPECT_EQ(queries, c.queries) << rig.trace.str();
  }
}

// Five faults end the save early. A silent write leaves the port open, so the save still clears
// and refreshes; a read failure on the port ends it at the report.
TEST_F(SaveCells, WriteFailuresEndTheSaveWithReportClearAndRefresh) {
  struct Case {
    const char* what;
    std::function<void(testing::ReaderRig&)> fault;
    std::string trace_line;
    std::string warning;
    std::string marker;  // a line printed before the report, or empty
    bool port_lost = false;
    // The flags after a lost port: as they were when it failed before the slots were read
    // after the clear, all empty as read then when it failed later.
    bool read_after_clear = false;
  };
  // With three reads per exchange, read 33 opens exchange 11: clear 0, slots 1 to 8, write 9,
  // status 10, then the second write. Read 4 falls in exchange 1, the first slot read, and read 30
  // opens exchange 10, the first status.
  const Case cases[] = {
      {"silent on the write",
       [](testing::ReaderRig& r) { r.device.silent_command = CMD_WRITE_CELL; },
       "Error saving cell 0: InvalidFrame(\"Нет ответа от устройства\")",
       "Ошибка сохранения ячейки 1: Нет ответа от устройства", "empty response"},
      // Three reads an exchange (the frame's header, its rest, a look for more): clear, the
      // eight slots read after it, write, status, then the second cell's write.
      {"port error on the second cell's write",
       [](testing::ReaderRig& r) { r.wire->fail_read_at = 33; },
       "Error saving cell 1: SerialError(\"read failed\")",
       "Ошибка сохранения ячейки 2: Ошибка COM-порта: read failed", "", true, true},
      // A port error at any other step ends the save the same way, named by its own text: at
      // the clear before the first cell (it counts for the first cell), and at a status check,
      // which is not retried with a write that could only find no port.
      {"port error on the clear", [](testing::ReaderRig& r) { r.wire->fail_read_at = 0; },
       "Error saving cell 0: SerialError(\"read failed\")",
       "Ошибка сохранения ячейки 1: Ошибка COM-порта: read failed", "", true},
      {"port error in the check of the clear",
       [](testing::ReaderRig& r) { r.wire->fail_read_at = 4; },
       "Error saving cell 0: SerialError(\"read failed\")",
       "Ошибка сохранения ячейки 1: Ошибка COM-порта: read failed", "", true},
      {"port error on the first status check",
       [](testing::ReaderRig& r) { r.wire->fail_read_at = 30; },
       "Error saving cell 0: SerialError(\"read failed\")",
       "Ошибка сохранения ячейки 1: Ошибка COM-порта: read failed", "", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    testing::ReaderRig rig;
    rig.app.cells = app.cells;
    // Four true flags show whether the save overwrote cell_status before the port failed.
    rig.app.cell_status = {true, true, true, true};
    for (auto& slot : rig.device.cells) slot = Bytes{0xEE};
    tc.fault(rig);
    rig.dialogs.yes_no_answers.push_back(true);
    save_cells(rig.app, rig.fx);

    EXPECT_EQ(rig.dialogs.warnings, std::vector<std::string>{tc.warning});
    const auto lines = rig.trace_lines();
    const auto report = std::find(lines.begin(), lines.end(), tc.trace_line);
    ASSERT_NE(report, lines.end()) << rig.trace.str();
    if (!tc.marker.empty()) {
      EXPECT_EQ(*(report - 1), tc.marker);
    }
    if (tc.port_lost) {
      // The failed port left the slot: the save ends with the report, as nothing after it
      // (the clear, the refresh) could reach the reader, and the flags stay as they were.
      EXPECT_FALSE(rig.link.has_port());
      // The report is the last trace line, so nothing after the lost port was attempted.
      EXPECT_EQ(report + 1, lines.end()) << rig.trace.str();
      EXPECT_EQ(rig.app.cell_status, tc.read_after_clear
                                         ? (std::array<bool, 8>{})
                                         : (std::array<bool, 8>{true, true, true, true}));
      continue;
    }
    // After the report: one clear, then the eight status queries of the refresh.
    const auto cmds = rig.commands();
    ASSERT_GE(cmds.size(), 9u);
    EXPECT_EQ(cmds[cmds.size() - 9], CMD_CLEAR_CELLS);
    EXPECT_EQ(std::vector<Byte>(cmds.end() - 8, cmds.end()), std::vector<Byte>(8, CMD_CELL_STATUS));
    EXPECT_EQ(rig.app.cell_status, (std::array<bool, 8>{}));
    for (std::size_t s = 0; s < 8; ++s) EXPECT_FALSE(rig.device.used(s));
    EXPECT_EQ(rig.app.cells, app.cells);
  }
}

// A reader that misbehaves on the line or drops a request: the verdict is what the closing
// read of its slots shows, never a success while it holds something else. Each case either
// ends with exactly the list on the reader and no warning, or names what went wrong.
TEST_F(SaveCells, EveryVerdictMatchesWhatTheReaderHolds) {
  using Drop = sim::KvRDevice::Drop;
  // Sound status frames one byte too long (byte 4 = 1), for as long as the link reads.
  const Bytes wrong_length = sim::KvRDevice::frame(CMD_CELL_STATUS, Bytes{0x00, 0x01, 0x00});
  struct Case {
    const char* what;
    std::function<void(testing::ReaderRig&)> fault;
    std::vector<std::string> warnings;
    std::array<bool, 8> held;  // slots in use on the reader afterwards
  };
  // `profile` is the three list slots in use, and `old_cells` is all eight seeded slots left as
  // they were.
  const std::array<bool, 8> profile{true, true, true};
  const std::array<bool, 8> old_cells{true, true, true, true, true, true, true, true};
  const Case cases[] = {
      {"a status reply sent twice, the copy behind the next one, hides a lost write",
       [](testing::ReaderRig& r) {
         // The duplicated status reply for slot 0 arrives behind the next reply. The verdict must
         // still come from what the reader holds.
         r.device.duplicate_status_of_slot = 0;
         r.device.drop = Drop{CMD_WRITE_CELL, 2, 1, true};
       },
       {},
       profile},
      {"a flood of sound status frames of the wrong length hides a lost write",
       [](testing::ReaderRig& r) {
         r.device.flood_status_of_slot = 1;
         r.device.drop = Drop{CMD_WRITE_CELL, 2, 1, true};
       },
       {},
       profile},
      {"a lost clear is sent once more",
       [](testing::ReaderRig& r) {
         // One lost clear is sent again, and the save then proceeds as normal.
         r.device.drop = Drop{CMD_CLEAR_CELLS, 1, 1, false};
       },
       {},
       profile},
      {"a clear lost twice: nothing is written, every slot is named",
       [](testing::ReaderRig& r) {
         // When the clear is lost twice, no write is sent. Every seeded slot is still held, and
         // each is named from 1 to 8.
         r.device.drop = Drop{CMD_CLEAR_CELLS, 1, 2, false};
       },
       {"Считыватель не очистил ячейки, запись не начата: ячейка 1 не очищена, ячейка 2 не "
        "очищена, ячейка 3 не очищена, ячейка 4 не очищена, ячейка 5 не очищена, ячейка 6 не "
        "очищена, ячейка 7 не очищена, ячейка 8 не очищена"},
       old_cells},
      {"a lost write acknowledgement asks for the cell again",
       [](testing::ReaderRig& r) {
         r.device.drop = Drop{CMD_WRITE_CELL, 2, 1, false};
       },
       {},
       profile},
      {"a damaged write acknowledgement asks for the cell again",
       [](testing::ReaderRig& r) {
         // `writes` is captured by value into a mutable lambda, so the count lives inside the
         // responder. The second write's reply has its last byte inverted, which makes the
         // acknowledgement fail its check.
         int writes = 0;
         r.wire->responder = [&r, writes](ByteView request) mutable {
           Bytes reply = r.device.receive(request);
           if (request[1] == CMD_WRITE_CELL && ++writes == 2) reply.back() ^= 0xFF;
           return reply;
         };
       },
       {},
       profile},
      {"a slot beyond the list that fills after the check of the clear is named",
       [](testing::ReaderRig& r) {
         // Slot 6 is written on every write, after the clear's check already saw it empty. Only
         // the closing read reveals it, named 7.
         r.wire->responder = [&r](ByteView request) {
           Bytes reply = r.device.receive(request);
           // Another client writes slot 6 while the save runs.
           if (request[1] == CMD_WRITE_CELL) r.device.cells[6] = Bytes{0xC0};
           return reply;
         };
       },
       {"Считыватель хранит не то, что сохранялось: ячейка 7 не очищена"},
       {true, true, true, false, false, false, true, false}},
      {"a reader that keeps sending once asked for a status is named so, not as a port error",
       [wrong_length](testing::ReaderRig& r) {
         // Each wait after a status request queues one more wrong-length frame, so the line is
         // never quiet after a status query. The reader is then named by kReaderFloodText, not as
         // a port error.
         r.wire->on_wait = [&r, wrong_length] {
           if (!r.wire->requests.empty() && r.wire->requests.back()[1] == CMD_CELL_STATUS) {
             r.wire->arriving.push_back(wrong_length);
           }
         };
       },
       // Every cell is written; the closing read finds the line never quiet.
       {kReaderFloodText},
       profile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ReaderRig rig;
    rig.app.cells = app.cells;
    for (auto& slot : rig.device.cells) slot = Bytes{0xEE};
    c.fault(rig);
    rig.dialogs.yes_no_answers.push_back(true);
    save_cells(rig.app, rig.fx);

    EXPECT_EQ(rig.dialogs.warnings, c.warnings) << rig.trace.str();
    std::array<bool, 8> held{};
    for (std::size_t s = 0; s < 8; ++s) held[s] = rig.device.used(s);
    EXPECT_EQ(held, c.held);
    // Without a warning, the reader must hold exactly the encoded list and the flags must match
    // it.
    if (c.warnings.empty()) {
      EXPECT_EQ(rig.app.cell_status, profile);
      for (std::size_t i = 0; i < app.cells.size(); ++i) {
        EXPECT_EQ(rig.device.cells[i], encode_cell(app.cells[i], rig.fx)->payload) << i;
      }
    }
    // No verdict in these cases may be worded as a COM-port error.
    for (const auto& w : rig.dialogs.warnings) {
      EXPECT_EQ(w.find("COM-порта"), std::string::npos);
    }
  }
}

TEST(SaveCellsPort, APortLostOnlyInTheRefreshIsNamedToo) {
  testing::ReaderRig rig;
  rig.app.cells = {khz_cell(0)};
  // The clear, its check of the eight slots, the write, the status, then slot 0 of the
  // closing read.
  rig.wire->fail_reply_to = 11;
  rig.dialogs.yes_no_answers.push_back(true);
  save_cells(rig.app, rig.fx);
  EXPECT_EQ(rig.count_line("--CELL 0 SAVED--"), 1u);
  // The cell was confirmed and saved, yet the port error in the refresh is still shown as a
  // warning.
  EXPECT_EQ(rig.dialogs.warnings, std::vector<std::string>{"Ошибка COM-порта: read failed"});
}

// An empty list is still cleared and checked, so the run is 1 clear and 16 status queries. The
// seeded slots end up empty, and so do all flags.
TEST_F(SaveCells, EmptyListClearsAndRefreshes) {
  app.cells.clear();
  app.cell_status = {true};
  seed_reader();
  answer(true);
  save_cells(app, fx);
  std::vector<Byte> expected{CMD_CLEAR_CELLS};
  expected.insert(expected.end(), 16, CMD_CELL_STATUS);  // the check of the clear, the closing read
  EXPECT_EQ(commands(), expected);
  EXPECT_EQ(app.cell_status, (std::array<bool, 8>{}));
}

// A reader that never answers leaves the flags as they were, yet the final line is printed and the
// call still returns true.
TEST(RefreshCellStatus, SilentReaderKeepsFlagsAndPrintsTheFinalLine) {
  testing::ReaderRig rig;
  rig.device.silent = true;
  rig.app.cell_status = {false, true};
  EXPECT_TRUE(refresh_cell_status(rig.app, rig.fx));
  EXPECT_EQ(rig.app.cell_status, (std::array<bool, 8>{false, true}));
  EXPECT_EQ(rig.trace_lines().back(),
            "Final cell_status: [false, true, false, false, false, false, false, false]");
}

// Runs once with each answer. A no sends nothing.
TEST(ClearReaderCells, AsksThenClearsAndRefreshes) {
  for (bool yes : {false, true}) {
    testing::ReaderRig rig;
    rig.device.cells[4] = Bytes{0x80};
    rig.app.cells = {khz_cell()};
    rig.dialogs.yes_no_answers.push_back(yes);
    clear_reader_cells(rig.app, rig.fx);
    EXPECT_EQ(rig.dialogs.questions,
              std::vector<std::string>{"Вы уверены, что хотите очистить все ячейки?"});
    if (!yes) {
      EXPECT_TRUE(rig.wire->requests.empty());
      continue;
    }
    // The clear frame is 0xFD, the command, a length of 3, the confirmation byte, then crc_a of
    // those four bytes, low byte first.
    EXPECT_EQ(
        rig.wire->requests.front(),
        (Bytes{0xFD, CMD_CLEAR_CELLS, 0x03, kClearCellsConfirmation,
               static_cast<Byte>(crc_a(Bytes{0xFD, 0x04, 0x03, kClearCellsConfirmation})),
               static_cast<Byte>(crc_a(Bytes{0xFD, 0x04, 0x03, kClearCellsConfirmation}) >> 8)}));
    // The clear is followed by the 8 status queries of the refresh. Slot 4 is emptied, while the
    // app's own cell list stays as it was.
    EXPECT_EQ(rig.wire->requests.size(), 9u);
    EXPECT_FALSE(rig.device.used(4));
    EXPECT_EQ(rig.app.cells.size(), 1u);
  }
}

// A port error at reply 0 stops after 1 request. At reply 2, the second reply of the refresh, it
// stops after 3 requests. In both cases the final cell_status line is never printed.
TEST(ClearReaderCells, APortErrorEndsTheClearWithItsOwnText) {
  struct Case {
    const char* what;
    std::size_t failing_reply;  // the clear, then the refresh
    std::size_t requests;
  };
  const Case cases[] = {{"at the clear", 0, 1}, {"in the refresh", 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ReaderRig rig;
    rig.app.cell_status = {true, true};
    rig.wire->fail_reply_to = c.failing_reply;
    rig.dialogs.yes_no_answers.push_back(true);
    clear_reader_cells(rig.app, rig.fx);
    EXPECT_EQ(rig.dialogs.warnings, std::vector<std::string>{"Ошибка COM-порта: read failed"});
    EXPECT_EQ(rig.wire->requests.size(), c.requests);
    EXPECT_EQ(rig.count_line("TransportError { message: \"read failed\" }"), 1u);
    EXPECT_EQ(rig.count_line("Final cell_status: [true, true, false, false, false, false, false, "
                             "false]"),
              0u);
  }
}

// The report the window and the command line both read: which cells the reader confirmed,
// which it never did, and the failure that ended a save early.
TEST(WriteCells, ReportsConfirmedUnconfirmedAndTheFailure) {
  struct Case {
    const char* what;
    std::optional<std::size_t> unconfirmed_slot;
    std::optional<Byte> silent_command;
    std::vector<std::size_t> confirmed;
    std::vector<std::size_t> unconfirmed;
    std::optional<CellFailure> failure;
    CellStatus status;
  };
  const std::vector<Case> cases = {
      {"all confirmed",
       std::nullopt,
       std::nullopt,
       {0, 1, 2},
       {},
       std::nullopt,
       CellStatus{true, true, true}},
      {"second never confirmed",
       1,
       std::nullopt,
       {0, 2},
       {1},
       std::nullopt,
       CellStatus{true, false, true}},
      {"writes unanswered",
       std::nullopt,
       CMD_WRITE_CELL,
       {},
       {},
       CellFailure{0, {Kind::InvalidFrame, "Нет ответа от устройства"}},
       CellStatus{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ReaderRig rig;
    rig.device.fail_status_for_slot = c.unconfirmed_slot;
    rig.device.silent_command = c.silent_command;
    std::vector<WriteCellData> cells = {khz_cell(0), khz_cell(1), khz_cell(2)};
    // encode_cells encodes the whole list and traces into the rig, and write_cells then takes the
    // encoded result directly.
    auto encoded = encode_cells(cells, rig.trace);
    ASSERT_TRUE(encoded);
    std::vector<CellFailure> hooked;

    // The hook is called once for the failure that ends the save, and is never called when a cell
    // is only unconfirmed.
    const SaveReport report = write_cells(rig.link, rig.trace, encoded.value(), {},
                                          [&](const CellFailure& f) { hooked.push_back(f); });

    EXPECT_EQ(report.confirmed, c.confirmed);
    EXPECT_EQ(report.unconfirmed, c.unconfirmed);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.status, c.status);
    // complete() holds only when there is no failure and no unconfirmed cell.
    EXPECT_EQ(report.complete(), !c.failure && c.unconfirmed.empty());
    EXPECT_EQ(hooked.size(), c.failure ? 1u : 0u);
    // A reader that stops answering is still reached by the clean-up clear.
    EXPECT_EQ(report.cleared_after_failure, c.failure.has_value());
    EXPECT_FALSE(report.refresh_error);
  }
}

// The request count is always failing_reply + 1, because the lost port stops every later step.
// That includes the clean-up clear, so cleared_after_failure is false.
TEST(WriteCells, APortErrorAtAnyStepIsInTheReport) {
  struct Case {
    const char* what;
    std::size_t failing_reply;  // the clear, its check of the eight slots, then write and status
    std::optional<CellFailure> failure;
    bool refresh_error;
    std::size_t requests;
  };
  const CellFailure first_cell{0, {Kind::SerialError, "read failed"}};
  const CellFailure second_cell{1, {Kind::SerialError, "read failed"}};
  const Case cases[] = {
      {"at the clear", 0, first_cell, false, 1},
      {"in the check of the clear", 1, first_cell, false, 2},
      {"at the first status check", 10, first_cell, false, 11},
      {"at the second cell's write", 11, second_cell, false, 12},
      // Every cell written and confirmed; the port fails in the closing read after them.
      {"in the closing read", 15, std::nullopt, true, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ReaderRig rig;
    rig.wire->fail_reply_to = c.failing_reply;
    auto encoded = encode_cells({khz_cell(0), khz_cell(1), khz_cell(2)}, rig.trace);
    ASSERT_TRUE(encoded);
    const SaveReport report = write_cells(rig.link, rig.trace, encoded.value());
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_FALSE(report.cleared_after_failure);
    EXPECT_EQ(report.refresh_error.has_value(), c.refresh_error);
    EXPECT_FALSE(report.complete());
    EXPECT_EQ(rig.wire->requests.size(), c.requests);
  }
}

}  // namespace
}  // namespace velt::kvr

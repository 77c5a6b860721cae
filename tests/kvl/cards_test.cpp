/*
 * Tests the card-table helpers for the kvl memory image. They cover decoding and encoding 16-byte
 * user entries (ten UID bytes, then six PIN digits, with 0xFF as filler), the typing filters, the
 * table view built from an image, in-place field edits, and export and import of the table through
 * fake dialogs. Plain TESTs call the functions directly. TEST_F cases use KvlFileTest's app,
 * folder and fx: dialogs.paths supplies what a file dialog returns, and dialogs.file_calls and
 * dialogs.warnings record what was asked and reported. Throughout, the table is bytes 16 to 4096
 * of the image, 4080 bytes in all.
 */
#include "update/kvl_files.hpp"

#include <gtest/gtest.h>

#include "kvl/kvl_fixture.hpp"

namespace velt::kvl {
namespace {

using testing::bytes_of;
using testing::huge_file;
using testing::KvlFileTest;
using testing::patterned_image;
using testing::write_bytes;

// Erased byte value, used as field filler and as padding when a short image is read.
constexpr Byte F = 0xFF;

// A value equal to `expected`, or, when `error` is given, that error text.
template <class T, class R>
void expect_outcome(const R& got, const T& expected, const char* error) {
  // A non-null error means a failure is expected. ASSERT stops the helper before it dereferences
  // an empty result.
  if (error) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), error);
  } else {
    // Streaming the error text shows why decoding failed when a value was expected.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, expected);
  }
}

TEST(DecodeEntry, RowTextsAndErrors) {
  struct Case {
    const char* name;
    Bytes entry;
    RowTexts texts;
    const char* error;  // nullptr when the entry decodes
  };
  // UID bytes show as lowercase hex with trailing 0xFF dropped but inner 0xFF kept, so 12 FF 34
  // gives "12ff34". PIN bytes must be 0-9 with trailing 0xFF dropped. A 0xFF before a later digit
  // is reported as byte 255.
  const Case cases[] = {
      {"empty slot", Bytes(16, F), {"", ""}, nullptr},
      {"uid and four digits",
       {0x04, 0xA1, 0xB2, 0xC3, F, F, F, F, F, F, 1, 2, 3, 4, F, F},
       {"04a1b2c3", "1234"},
       nullptr},
      {"full fields",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 9, 8, 7, 6, 5, 0},
       {"0102030405060708090a", "987650"},
       nullptr},
      {"uid ending in a real 0xFF",
       {0x12, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F},
       {"12", ""},
       nullptr},
      {"uid with filler inside",
       {0x12, F, 0x34, F, F, F, F, F, F, F, 0, F, F, F, F, F},
       {"12ff34", "0"},
       nullptr},
      {"pin byte above 9",
       {F, F, F, F, F, F, F, F, F, F, 10, F, F, F, F, F},
       {},
       "Invalid PIN byte: 10 (must be 0-9)"},
      {"filler inside the pin",
       {F, F, F, F, F, F, F, F, F, F, 1, F, 2, F, F, F},
       {},
       "Invalid PIN byte: 255 (must be 0-9)"},
      {"short entry", Bytes(15, F), {}, "incorrect entry length: must be 16, got 15"},
      {"long entry", Bytes(17, F), {}, "incorrect entry length: must be 16, got 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE names the failing case in the assertion output.
    expect_outcome(decode_entry(c.entry), c.texts, c.error);
  }
}

TEST(EncodeUid, FieldsAndErrors) {
  struct Case {
    std::string text;
    Bytes field;
    const char* error;
  };
  // Hex digits of either case pack two per byte, and an odd last digit gets an F low nibble ("ABC"
  // gives AB CF). Unused bytes stay 0xFF. The length error counts bytes rounded up, so 21 digits
  // report 11 bytes. A non-ASCII letter is quoted whole.
  const Case cases[] = {
      {"", Bytes(10, F), nullptr},
      {"ABC", {0xAB, 0xCF, F, F, F, F, F, F, F, F}, nullptr},
      {"A", {0xAF, F, F, F, F, F, F, F, F, F}, nullptr},
      {"0a1B", {0x0A, 0x1B, F, F, F, F, F, F, F, F}, nullptr},
      {"00112233445566778899",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99},
       nullptr},
      {"001122334455667788990", {}, "RFID too long: 11 bytes (max 10)"},
      {"0011223344556677889900AA", {}, "RFID too long: 12 bytes (max 10)"},
      {"12G4", {}, "Invalid UID character: 'G'"},
      {"1 ", {}, "Invalid UID character: ' '"},
      {"ж1", {}, "Invalid UID character: 'ж'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_outcome(encode_uid(c.text), c.field, c.error);
  }
}

TEST(EncodePin, FieldsAndErrors) {
  struct Case {
    std::string text;
    Bytes field;
    const char* error;
  };
  // One byte per digit, with unused bytes 0xFF, and "000" keeps its zeros. "1234567x" is reported
  // for its character, not its length, although it has eight characters.
  const Case cases[] = {
      {"", Bytes(6, F), nullptr},
      {"7", {7, F, F, F, F, F}, nullptr},
      {"123456", {1, 2, 3, 4, 5, 6}, nullptr},
      {"000", {0, 0, 0, F, F, F}, nullptr},
      {"1234567", {}, "PIN too long: 7 digits (max 6)"},
      {"12a", {}, "Invalid PIN character: 'a'"},
      {"1234567x", {}, "Invalid PIN character: 'x'"},
      {"1ё", {}, "Invalid PIN character: 'ё'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_outcome(encode_pin(c.text), c.field, c.error);
  }
}

TEST(InputFilters, KeepOnlyWhatEncodes) {
  // The UID filter drops non-hex characters, uppercases the rest and stops at 20 digits, the most
  // encode_uid takes.
  EXPECT_EQ(filter_uid_input("04a1-b2:c3zz"), "04A1B2C3");
  EXPECT_EQ(filter_uid_input("0123456789abcdefABCDEF"), "0123456789ABCDEFABCD");
  EXPECT_EQ(filter_uid_input("жёg"), "");
  EXPECT_EQ(filter_pin_input("1a2 3-4"), "1234");
  EXPECT_EQ(filter_pin_input("12345678"), "123456");
  EXPECT_EQ(filter_pin_input("١٢"), "");  // non-ASCII digits are not PIN digits
  // Whatever the filters let through encodes.
  for (const char* typed : {"xyz0123456789abcdefABCDEF0", "q", "fFfF"}) {
    EXPECT_TRUE(encode_uid(filter_uid_input(typed)).has_value()) << typed;
    EXPECT_TRUE(encode_pin(filter_pin_input(typed)).has_value()) << typed;
  }
}

TEST(UserRows, WholeTableFromAnyImage) {
  Bytes image = testing::patterned_image(4096);
  // Everything after the 16-byte header is erased, so only the slots written below hold data.
  for (std::size_t i = 16; i < 4096; ++i) image[i] = F;
  // Slot 0 holds a user, slot 1 a broken PIN, slot 254 the last user.
  const Bytes user = {0x04, 0xA1, F, F, F, F, F, F, F, F, 1, 2, F, F, F, F};
  std::copy(user.begin(), user.end(), image.begin() + 16);
  // Offset 16 + 16 + 10 is slot 1's first PIN byte. 42 is no digit, so that row fails to decode
  // and shows "-" in both columns.
  image[16 + 16 + 10] = 42;
  // Slot 254 starts at 16 + 16 * 254 = 4080 and ends at byte 4095, the last byte of the table.
  std::copy(user.begin(), user.end(), image.begin() + 16 + 16 * 254);

  const auto rows = user_rows(image);
  ASSERT_EQ(rows.size(), kUserCount);
  EXPECT_EQ(rows[0], (RowTexts{"04a1", "12"}));
  EXPECT_EQ(rows[1], (RowTexts{"-", "-"}));
  EXPECT_EQ(rows[2], (RowTexts{"", ""}));
  EXPECT_EQ(rows[254], (RowTexts{"04a1", "12"}));

  // A short image reads as extended with erased memory, an empty one too.
  Bytes cut(image.begin(), image.begin() + 16 + 16 + 12);
  const auto short_rows = user_rows(cut);
  ASSERT_EQ(short_rows.size(), kUserCount);
  EXPECT_EQ(short_rows[0], (RowTexts{"04a1", "12"}));
  EXPECT_EQ(short_rows[1], (RowTexts{"-", "-"}));
  EXPECT_EQ(short_rows[2], (RowTexts{"", ""}));
  // Even an empty image yields the full kUserCount rows.
  EXPECT_EQ(user_rows(Bytes{}).size(), kUserCount);
}

class CardEdit : public KvlFileTest {};

TEST_F(CardEdit, WritesOnlyItsField) {
  struct Case {
    std::size_t row;
    bool is_uid;
    std::string text;
    // Absolute image offset of the field, 16 + 16 * row, plus 10 for a PIN. For example, row 254's
    // PIN lands at 16 + 4064 + 10 = 4090.
    std::size_t offset;
    Bytes stored;
    RowTexts shown;
  };
  // On readback the F padding nibble shows as part of the UID, so "A" becomes "af" and "ABC"
  // becomes "abcf".
  const Case cases[] = {
      {0, true, "A", 16, {0xAF, F, F, F, F, F, F, F, F, F}, {"af", ""}},
      {3, true, "ABC", 16 + 48, {0xAB, 0xCF, F, F, F, F, F, F, F, F}, {"abcf", ""}},
      {7, false, "5", 16 + 112 + 10, {5, F, F, F, F, F}, {"", "5"}},
      {254, false, "123456", 4090, {1, 2, 3, 4, 5, 6}, {"", "123456"}},
      {254,
       true,
       "00112233445566778899",
       4080,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99},
       {"00112233445566778899", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    app.memory_image = initial_memory_image();
    app.memory_image.resize(4096 + 64, 0x33);  // a journal that must not change
    Bytes expected = app.memory_image;
    // The whole field is expected to be rewritten, padding included, and no other byte.
    std::copy(c.stored.begin(), c.stored.end(), expected.begin() + c.offset);
    edit_card(app, c.row, c.is_uid, c.text);
    EXPECT_EQ(app.memory_image, expected);
    EXPECT_EQ(user_rows(app.memory_image)[c.row], c.shown);
  }
}

TEST_F(CardEdit, RefusedTextsAndRowsChangeNothing) {
  app.memory_image = patterned_image(8192);
  const Bytes before = app.memory_image;
  // Each of these four calls is refused: invalid hex, a seven-digit PIN, row 255 past the table,
  // and the largest size_t row.
  edit_card(app, 0, true, "xyz");
  edit_card(app, 0, false, "1234567");
  edit_card(app, 255, true, "AB");  // would land in the journal
  edit_card(app, static_cast<std::size_t>(-1), false, "1");
  EXPECT_EQ(app.memory_image, before);
}

TEST_F(CardEdit, ShortImageKeepsItsLength) {
  app.memory_image = Bytes(20, 0);
  // Only bytes 16 to 19 exist in this 20-byte image, so only the first four UID bytes are written.
  // The rest of the field is dropped instead of growing the image.
  edit_card(app, 0, true, "11223344556677889900");
  EXPECT_EQ(app.memory_image,
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));
  // Row 100 lies wholly past the end, so nothing is written.
  edit_card(app, 100, false, "1");
  EXPECT_EQ(app.memory_image.size(), 20u);
}

class CardsFile : public KvlFileTest {};

TEST_F(CardsFile, ExportWritesTheTableUnderTheProposedName) {
  app.memory_image = patterned_image(32768);
  app.device_text = "Office";
  const std::string path = folder.file("out.velt");
  // The save dialog returns this path.
  dialogs.paths = {path};
  export_cards(app, fx);

  ASSERT_EQ(dialogs.file_calls.size(), 1u);
  const auto& call = dialogs.file_calls[0];
  EXPECT_EQ(call.kind, "save");
  EXPECT_EQ(call.title, "Сохранить данные пользователей");
  // The proposed name joins "cards_", the device text and a timestamp whose date and time parts
  // are separated by "_" and "-".
  EXPECT_EQ(call.proposed_name, "cards_Office_2025-03-21_14-05-09.velt");
  EXPECT_FALSE(call.filter.has_value());
  // The file holds exactly the 4080-byte table: neither the header nor the bytes past 4096.
  EXPECT_EQ(bytes_of(path), Bytes(app.memory_image.begin() + 16, app.memory_image.begin() + 4096));
  EXPECT_TRUE(dialogs.warnings.empty());
}

TEST_F(CardsFile, ProposedNames) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "cards__2025-03-21_14-05-09.velt"},
      {"", "cards__2025-03-21_14-05-09.velt"},
      {"Склад 2", "cards_Склад 2_2025-03-21_14-05-09.velt"},
      {"a/b\\c:d*e?f\"g<h>i|j\tk", "cards_a_b_c_d_e_f_g_h_i_j_k_2025-03-21_14-05-09.velt"},
  };
  for (const auto& [text, name] : cases) {
    app.device_text = text;
    // No path is queued, yet file_calls still records the proposed name for each case.
    export_cards(app, fx);  // cancelled: nothing written
    EXPECT_EQ(dialogs.file_calls.back().proposed_name, name);
  }
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(CardsFile, ExportOfAShortImageFillsWithErasedBytes) {
  // A 40-byte image has only 24 table bytes (16 to 39). Export pads the rest of the 4080 with
  // 0xFF.
  app.memory_image = Bytes(40, 0x11);
  const std::string path = folder.file("short.velt");
  dialogs.paths = {path};
  export_cards(app, fx);
  Bytes expected(4080, F);
  std::fill(expected.begin(), expected.begin() + 24, 0x11);
  EXPECT_EQ(bytes_of(path), expected);
}

TEST_F(CardsFile, FailedExportWarnsAndKeepsTheOldFile) {
  // A folder that does not exist.
  dialogs.paths = {folder.file("missing/cards.velt")};
  export_cards(app, fx);
  // Exactly one warning, the save-failure text.
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{"Не удалось сохранить файл"});

  // A target that cannot be replaced: a folder of that name holding a good file.
  const std::string target = folder.file("taken");
  // path_from_utf8 turns the UTF-8 string into a filesystem path, so the non-ASCII folder names
  // work on every platform.
  std::filesystem::create_directories(path_from_utf8(target));
  write_bytes(target + "/inside", Bytes{1, 2, 3});
  dialogs.paths = {target};
  export_cards(app, fx);
  EXPECT_EQ(dialogs.warnings.size(), 2u);
  // The directory standing in the way and the file inside it both survive the failed export.
  EXPECT_EQ(bytes_of(target + "/inside"), (Bytes{1, 2, 3}));
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path())) {
    ++entries;
  }
  // Only "taken" remains. The missing folder was not created, and no temporary file stayed behind.
  EXPECT_EQ(entries, 1u);
}

TEST_F(CardsFile, ExportReplacesAnExistingFile) {
  const std::string path = folder.file("cards.velt");
  // The old file is longer than the table. Its expected size afterwards is exactly 4080, so
  // replacing it must not leave the old tail.
  write_bytes(path, Bytes(9000, 0x77));
  dialogs.paths = {path};
  export_cards(app, fx);
  EXPECT_EQ(bytes_of(path), Bytes(4080, F));
}

TEST_F(CardsFile, ImportReplacesOnlyTheUserTable) {
  app.memory_image = patterned_image(4096 + 256);
  Bytes table(4080);
  // 255 - i % 7 repeats the bytes 255 down to 249, so any shifted or misplaced byte shows up.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<Byte>(255 - i % 7);
  const std::string path = folder.file("in.velt");
  write_bytes(path, table);
  dialogs.paths = {path};
  Bytes expected = app.memory_image;
  // Only bytes 16 to 4096 should change. The header and the 256 bytes past the table stay as they
  // were.
  std::copy(table.begin(), table.end(), expected.begin() + 16);

  import_cards(app, fx);
  ASSERT_EQ(dialogs.file_calls.size(), 1u);
  EXPECT_EQ(dialogs.file_calls[0].kind, "open");
  EXPECT_EQ(dialogs.file_calls[0].title, "Импортировать данные пользователей");
  EXPECT_FALSE(dialogs.file_calls[0].filter.has_value());
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(app.memory_image, expected);
}

TEST_F(CardsFile, ImportIntoAShortImageExtendsIt) {
  app.memory_image = Bytes(10, 0x22);
  const std::string path = folder.file("in.velt");
  write_bytes(path, Bytes(4080, 0x01));
  dialogs.paths = {path};
  import_cards(app, fx);
  Bytes expected(4096, 0x01);
  // The ten original bytes are kept and the table lands at 16.
  std::fill(expected.begin(), expected.begin() + 10, 0x22);
  // The gap between the old end and the table is filled with 0xFF.
  std::fill(expected.begin() + 10, expected.begin() + 16, F);
  EXPECT_EQ(app.memory_image, expected);
}

TEST_F(CardsFile, ImportFailuresWarnAndChangeNothing) {
  write_bytes(folder.file("4081.velt"), Bytes(4081, 0));
  write_bytes(folder.file("4079.velt"), Bytes(4079, 0));
  write_bytes(folder.file("empty.velt"), Bytes{});
  // A large file is refused by its size, without reading it.
  const std::string huge = huge_file(folder);
  // The nullopt case and files of the wrong size (4081, 4079, 0 and the huge file) give the
  // shorter warning. A missing file or a directory path gives the longer one.
  const ImportCase cases[] = {
      {std::nullopt, "Не удалось импортировать данные"},
      {folder.file("4081.velt"), "Не удалось импортировать данные"},
      {folder.file("4079.velt"), "Не удалось импортировать данные"},
      {folder.file("empty.velt"), "Не удалось импортировать данные"},
      {huge, "Не удалось импортировать данные"},
      {folder.file("missing.velt"), "Не удалось импортировать данные пользователей"},
      {path_to_utf8(folder.path()), "Не удалось импортировать данные пользователей"},
  };
  // A patterned image, so that any change made by a failed import would be visible.
  app.memory_image = patterned_image(5000);
  expect_failed_imports(cases, import_cards);
}

}  // namespace
}  // namespace velt::kvl

/*
 * Exercises the settings block of the kvl memory image: turning typed text into a six-digit PIN,
 * reading and writing the admin PIN digits from byte 10 onward, storing menu choices in bytes 0 to
 * 3, and moving the first 16 bytes to and from a file. The KvlFileTest fixture supplies the app
 * state, the fx handle, scripted dialogs and a temporary folder. Each test fills app.memory_image
 * and queues paths in dialogs.paths, then calls the function under test. It then compares the
 * image with a copy edited by hand and reads dialogs.file_calls and dialogs.warnings for what was
 * asked and reported.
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

TEST(NormalizePin, SixDigitsCompletedOnTheRight) {
  // Non-digits are skipped, the first six digits are kept and zeros fill the right: "1a2b3c" keeps
  // 1, 2, 3 and becomes "123000", "00000099" is cut to six zeros, and the non-ASCII digit in "٣1"
  // is skipped like a letter.
  const std::pair<const char*, const char*> cases[] = {
      {"", "000000"},        {"7", "700000"},        {"12345", "123450"}, {"123456", "123456"},
      {"1234567", "123456"}, {"1a2b3c", "123000"},   {"abc", "000000"},   {"12 34-56", "123456"},
      {"٣1", "100000"},      {"00000099", "000000"},
  };
  for (const auto& [typed, pin] : cases) EXPECT_EQ(normalize_pin(typed), pin) << typed;
}

TEST(AdminPinFromImage, DecimalBytesJoined) {
  // The PIN bytes sit at offsets 10 to 15; each byte is written as its unpadded decimal value, so
  // 0 gives "0" and 0xFF gives "255".
  Bytes image(16, 0);
  const Bytes digits = {1, 2, 3, 0, 9, 8};
  std::copy(digits.begin(), digits.end(), image.begin() + 10);
  EXPECT_EQ(admin_pin_from_image(image), "123098");
  std::fill(image.begin() + 10, image.end(), 0xFF);
  EXPECT_EQ(admin_pin_from_image(image), "255255255255255255");
  // A 12-byte image has only offsets 10 and 11, so its two bytes of 4 join to "44" and nothing is
  // read past the end.
  EXPECT_EQ(admin_pin_from_image(Bytes(12, 4)), "44");
}

class Settings : public KvlFileTest {};

TEST_F(Settings, ChoicesStoreTheirPosition) {
  struct Case {
    std::size_t index;
    const char* option;
    Byte stored;
  };
  // The byte at the setting's index becomes the option's 1-based place in that setting's list, or
  // 0 for text not in that list; index 3 stores 3 for "PIN и UID" and 1 for "PIN", and a text from
  // index 2's list stores 0 at index 1.
  const Case cases[] = {
      {0, "Автономный контроллер", 1},
      {1, "OFF", 3},
      {2, "Wiegand34", 1},
      {3, "PIN и UID", 3},
      {3, "PIN", 1},
      {2, "not in the list", 0},
      {1, "Wiegand34", 0},  // a text of another list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // A fresh patterned image for each case, so any write outside the chosen byte shows up as a
    // difference.
    app.memory_image = patterned_image(4096);
    Bytes expected = app.memory_image;
    expected[c.index] = c.stored;
    choose_setting(app, c.index, c.option);
    EXPECT_EQ(app.memory_image, expected);
  }
}

TEST_F(Settings, ChoicesOutsideTheFourSettingsChangeNothing) {
  app.memory_image = patterned_image(4096);
  const Bytes before = app.memory_image;
  // Indexes past 3 leave the image alone, whatever the text.
  choose_setting(app, 4, "OFF");
  choose_setting(app, 12, "");
  choose_setting(app, 5000, "");
  EXPECT_EQ(app.memory_image, before);

  // Index 3 is a real setting but lies past this 2-byte image, so nothing is written and the image
  // keeps its size.
  app.memory_image = Bytes(2, 9);
  choose_setting(app, 3, "PIN");
  EXPECT_EQ(app.memory_image, (Bytes{9, 9}));
}

TEST_F(Settings, PinEditStoresDigitValuesAndText) {
  app.memory_image = patterned_image(4096);
  Bytes expected = app.memory_image;
  const Bytes digits = {4, 2, 0, 0, 0, 0};
  std::copy(digits.begin(), digits.end(), expected.begin() + 10);
  // "4x2" normalizes to "420000"; offsets 10 to 15 get the digit values 4, 2, 0, 0, 0, 0 rather
  // than character codes, and admin_pin_text keeps the normalized text.
  edit_admin_pin(app, "4x2");
  EXPECT_EQ(app.memory_image, expected);
  EXPECT_EQ(app.admin_pin_text, "420000");

  // A 12-byte image holds only the first two digits, at offsets 10 and 11; the other digits are
  // dropped from the image, but the text field still shows all six.
  app.memory_image = Bytes(12, 0xFF);
  edit_admin_pin(app, "987654");
  EXPECT_EQ(app.memory_image,
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9, 8}));
  EXPECT_EQ(app.admin_pin_text, "987654");
}

TEST_F(Settings, ExportWritesTheBlock) {
  app.memory_image = patterned_image(32768);
  app.device_text = "Дверь <1>";
  const std::string path = folder.file("settings.velt");
  dialogs.paths = {path};
  // One save dialog with no filter; the proposed name joins "settings_", the device text with '<'
  // and '>' turned into '_', and the fx time stamp, and the file gets exactly the first 16 bytes
  // of the image.
  export_settings(app, fx);
  ASSERT_EQ(dialogs.file_calls.size(), 1u);
  EXPECT_EQ(dialogs.file_calls[0].kind, "save");
  EXPECT_EQ(dialogs.file_calls[0].title, "Сохранить настройки");
  EXPECT_EQ(dialogs.file_calls[0].proposed_name, "settings_Дверь _1__2025-03-21_14-05-09.velt");
  EXPECT_FALSE(dialogs.file_calls[0].filter.has_value());
  EXPECT_EQ(bytes_of(path), Bytes(app.memory_image.begin(), app.memory_image.begin() + 16));
  EXPECT_TRUE(dialogs.warnings.empty());

  // Without device text the name part is empty, which leaves two underscores; an image shorter
  // than 16 bytes is padded with 0xFF to 16 in the file.
  app.device_text.reset();
  app.memory_image = Bytes{1, 2, 3};
  dialogs.paths = {path};
  export_settings(app, fx);
  EXPECT_EQ(dialogs.file_calls[1].proposed_name, "settings__2025-03-21_14-05-09.velt");
  EXPECT_EQ(bytes_of(path), (Bytes{1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Settings, ExportCancelledOrFailed) {
  // With no queued path the dialog counts as cancelled: there is no warning and no file.
  export_settings(app, fx);
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  // The parent folder does not exist, so the write fails and exactly one warning is shown.
  dialogs.paths = {folder.file("missing/settings.velt")};
  export_settings(app, fx);
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{"Не удалось сохранить файл"});
}

TEST_F(Settings, ImportReplacesTheBlockOnly) {
  app.memory_image = patterned_image(8192);
  app.admin_pin_text = "111111";
  // Sixteen bytes, the size the export writes; on import they overwrite offsets 0 to 15 and every
  // later byte stays.
  const Bytes block = {1, 3, 2, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0x88, 0x99, 5, 5, 5, 5, 5, 5};
  const std::string path = folder.file("s.velt");
  write_bytes(path, block);
  dialogs.paths = {path};
  Bytes expected = app.memory_image;
  std::copy(block.begin(), block.end(), expected.begin());

  import_settings(app, fx);
  ASSERT_EQ(dialogs.file_calls.size(), 1u);
  EXPECT_EQ(dialogs.file_calls[0].kind, "open");
  EXPECT_EQ(dialogs.file_calls[0].title, "Импортировать настройки");
  EXPECT_FALSE(dialogs.file_calls[0].filter.has_value());
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(app.memory_image, expected);
  EXPECT_EQ(app.admin_pin_text, "111111");  // the field keeps its text until a dump or an edit

  // A one-byte image becomes exactly the 16-byte block, so import grows a short image instead of
  // refusing it.
  app.memory_image = Bytes{7};
  dialogs.paths = {path};
  import_settings(app, fx);
  EXPECT_EQ(app.memory_image, block);
}

TEST_F(Settings, ImportFailuresWarnAndChangeNothing) {
  write_bytes(folder.file("15.velt"), Bytes(15, 0));
  write_bytes(folder.file("17.velt"), Bytes(17, 0));
  const std::string huge = huge_file(folder);
  // A cancel (no path) warns nothing. A file of any size other than 16 (shorter, longer or huge)
  // gives the damaged-file warning. A missing file, or a folder path that cannot be read as a
  // file, gives the import warning.
  const ImportCase cases[] = {
      {std::nullopt, nullptr},
      {folder.file("15.velt"), "Некорректный/Поврежденный файл настроек"},
      {folder.file("17.velt"), "Некорректный/Поврежденный файл настроек"},
      {huge, "Некорректный/Поврежденный файл настроек"},
      {folder.file("missing.velt"), "Не удалось импортировать настройки"},
      {path_to_utf8(folder.path()), "Не удалось импортировать настройки"},
  };
  app.memory_image = patterned_image(4096);
  expect_failed_imports(cases, import_settings);
}

}  // namespace
}  // namespace velt::kvl

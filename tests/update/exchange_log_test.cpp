// Saving the exchange log through the file chooser, with the other exports' file rules.
#include "update/exchange_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_dialogs.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_folder.hpp"

namespace velt {
namespace {

using testing::FakeDialogs;
using testing::fixed_local_time;
using testing::slurp;
using testing::TempFolder;

class ExchangeLogSave : public ::testing::Test {
 protected:
  void SetUp() override { log.append("sent: [11, 0, 0, 40]\nrecv: [0, 1]\nКарта\nopen"); }

  TraceLog log;
  FakeDialogs dialogs;
  TempFolder folder;
};

TEST_F(ExchangeLogSave, WritesTheTextToTheChosenFile) {
  // A Cyrillic name, an existing file replaced whole.
  const std::string path = folder.file("журнал обмена.txt");
  ASSERT_TRUE(write_file_atomically(path, std::string(5000, 'x'), FileAccess::Default));
  dialogs.paths = {path};
  save_exchange_log(log, dialogs, fixed_local_time);

  ASSERT_EQ(dialogs.file_calls.size(), 1u);
  EXPECT_EQ(dialogs.file_calls[0].kind, "save");
  EXPECT_EQ(dialogs.file_calls[0].title, "Сохранение журнала обмена");
  EXPECT_EQ(dialogs.file_calls[0].proposed_name, "exchange_log_2025-03-21_14-05-09.txt");
  EXPECT_EQ(slurp(path_from_utf8(path)), "sent: [11, 0, 0, 40]\nrecv: [0, 1]\nКарта\nopen");
  EXPECT_TRUE(dialogs.warnings.empty());
  // The file has the Cyrillic name (spelled here without the product's path function), and
  // nothing else is left in the folder (no temporary file).
  EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() / u8"журнал обмена.txt"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
#ifndef _WIN32
  // Card identifiers in it: the owner's only, also when it replaced a file readable by others.
  const auto perms = std::filesystem::status(path_from_utf8(path)).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST_F(ExchangeLogSave, CancelWritesNothingAndAFailedWriteWarns) {
  save_exchange_log(log, dialogs, fixed_local_time);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  EXPECT_TRUE(dialogs.warnings.empty());

  dialogs.paths = {folder.file("missing/log.txt")};
  save_exchange_log(log, dialogs, fixed_local_time);
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{"Не удалось сохранить файл"});
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace velt

// Taking in what an earlier version kept in the roaming data folder: what the local folder
// lacks moves over; what it has already is never replaced.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.hpp"
#include "utils/qt/data_folder.hpp"

namespace velt {
namespace {

TEST(DataFolder, MovesWhatTheLocalFolderLacksAndReplacesNothing) {
  testing::TempFolder folder;
  const auto roaming = folder.path() / "Roaming" / "velt";
  const auto local = folder.path() / "Local" / "velt";
  std::filesystem::create_directories(roaming / "backups");
  ASSERT_TRUE(write_file_atomically(path_to_utf8(roaming / "backups" / "index.json"),
                                    std::string("[]"), FileAccess::Default));
  ASSERT_TRUE(write_file_atomically(path_to_utf8(roaming / "registry.sqlite"), std::string("old"),
                                    FileAccess::Default));
  std::filesystem::create_directories(local);
  ASSERT_TRUE(write_file_atomically(path_to_utf8(local / "registry.sqlite"), std::string("new"),
                                    FileAccess::Default));

  EXPECT_EQ(move_missing_entries(roaming, local), std::vector<std::string>{"backups"});
  EXPECT_EQ(testing::slurp(local / "backups" / "index.json"), "[]");
  EXPECT_EQ(testing::slurp(local / "registry.sqlite"), "new");
  EXPECT_EQ(testing::slurp(roaming / "registry.sqlite"), "old");
  EXPECT_FALSE(std::filesystem::exists(roaming / "backups"));

  // Done once: nothing more to move, and one folder is no move at all.
  EXPECT_TRUE(move_missing_entries(roaming, local).empty());
  EXPECT_TRUE(move_missing_entries(local, local).empty());
}

}  // namespace
}  // namespace velt

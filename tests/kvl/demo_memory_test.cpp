// The sample memory the program serves with --simulate kv-l decodes as intended.
#include <gtest/gtest.h>

#include "sim/demo.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/journal.hpp"
#include "utils/kv_l/settings.hpp"

namespace velt {
namespace {

TEST(DemoMemory, DecodesToSettingsUsersAndJournal) {
  const Bytes memory = sim::demo_kvl_memory();
  // 32768 bytes: far past the 4096-byte header and user table, leaving room for journal records.
  ASSERT_EQ(memory.size(), 32768u);

  EXPECT_EQ(kvl::admin_pin_from_image(memory), "123456");

  const auto rows = kvl::user_rows(memory);
  EXPECT_EQ(rows[0], (kvl::RowTexts{"04a1b2c3", "1975"}));
  EXPECT_EQ(rows[2], (kvl::RowTexts{"3f007c21", "0007"}));
  // Slot 3 is erased. Slot 1 is not checked here.
  EXPECT_EQ(rows[3], (kvl::RowTexts{"", ""}));

  const auto entries = kvl::journal_entries(memory);
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0], (kvl::JournalEntry{"2025-03-21 08:00:00", "Подача питания "}));
  EXPECT_EQ(entries[1], (kvl::JournalEntry{"2025-03-21 08:01:07", "Пользователь 1"}));
  // The UID description has the same compact hex form that journal_test's DescribeRecord cases pin
  // down.
  EXPECT_EQ(entries[4].description, "Незарегистрированный UID 4A1B2C3 DFFFF");
}

}  // namespace
}  // namespace velt

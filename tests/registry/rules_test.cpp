// The registry's rules on plain values: what a read adds, how journals merge, who
// "Пользователь N" was, which handle a read is, and what a revoke does to an image.
#include <gtest/gtest.h>

#include <set>

#include "sim/demo.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/registry/identity.hpp"
#include "utils/registry/journal_archive.hpp"
#include "utils/registry/records.hpp"
#include "utils/registry/revoke.hpp"

namespace velt::registry {
namespace {

// Journal records start this far into the image, 16 bytes each.
constexpr std::size_t kJournal = 4096;

Byte bcd(int v) {
  // Packs two decimal digits into one byte, tens in the high nibble: 25 gives (2 << 4) | 5 = 0x25.
  return static_cast<Byte>((v / 10) << 4 | (v % 10));
}

// A journal record on 21 March 2025 at hh:mm.
void put_record(Bytes& image, std::size_t position, int hour, int minute, Byte code, Byte byte,
                std::array<Byte, 7> data = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) {
  // Position k sits at kJournal + 16 k, so position 1 starts at 4112.
  const std::size_t at = kJournal + 16 * position;
  // Nine header bytes: a zero, minute, hour, day 21, a fixed 5, month 3 and year 25, the BCD ones
  // as shown, then the event code and its byte; the seven data bytes follow at offset 9, 0xFF
  // unless given.
  const std::array<Byte, 9> head = {0x00,   bcd(minute), bcd(hour), bcd(21), 5,
                                    bcd(3), bcd(25),     code,      byte};
  std::copy(head.begin(), head.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(at + 9));
}

Bytes blank_image() {
  // 32768 bytes of 0xFF with the first 16 zeroed; the journal region from kJournal onward stays
  // 0xFF until records are put.
  Bytes image(32768, 0xFF);
  std::fill(image.begin(), image.begin() + 16, 0);
  return image;
}

void put_user(Bytes& image, std::size_t slot, const std::string& uid, const std::string& pin) {
  // edit_card is called with true for the UID and false for the PIN of the same slot; a refusal
  // fails the test at once.
  ASSERT_TRUE(kvl::edit_card(image, slot, true, uid));
  ASSERT_TRUE(kvl::edit_card(image, slot, false, pin));
}

HandleRead read_of(const Bytes& image, const std::string& time) {
  // Only the image and the time vary; the port, device text and name are fixed for these tests.
  return handle_read(image, "/dev/ttyUSB0", "KV-L v1.3", "Склад", time, std::nullopt);
}

std::set<RecordKey> keys(const std::vector<JournalRecord>& records) {
  std::set<RecordKey> out;
  // A journal reduced to its keys, the form new_records compares against.
  for (const auto& r : records) out.insert(key_of(r));
  return out;
}

TEST(HandleReadRules, TakesUsersAndSettingsButNeverAPin) {
  const Bytes demo = sim::demo_kvl_memory();
  const HandleRead read =
      handle_read(demo, "COM3", "KV-L v1.3", "", "2025-03-22 10:00:00", std::string("backup.bin"));
  ASSERT_EQ(read.users.size(), 3u);
  EXPECT_EQ(read.users[0], (UserSlot{0, "04a1b2c3", true}));
  EXPECT_EQ(read.users[2], (UserSlot{2, "3f007c21", true}));
  // Bytes 0-9 only: the administrator PIN 123456 is not among them.
  EXPECT_EQ(read.settings, "01020100000000000000");
  EXPECT_TRUE(read.admin_pin_set);
  EXPECT_TRUE(read.whole);
  EXPECT_EQ(read.backup_file, "backup.bin");
  ASSERT_EQ(read.journal.size(), 8u);
  EXPECT_EQ(read.journal[1].user_slot, 0u);  // "Пользователь 1": the first row
  EXPECT_EQ(read.journal[4].card_uid, "04a1b2c30d");
  // The refused PIN 1 2 3 4 5 is in no field of what is kept.
  const JournalRecord& refused = read.journal[5];
  EXPECT_EQ(refused.description, kRefusedPinDescription);
  // Everything after the first 16 hex digits, that is 8 bytes, must be 0xFF.
  EXPECT_EQ(refused.record.substr(16), "ffffffffffffffff");
  EXPECT_EQ(describe_archived(refused.record), kRefusedPinDescription);
  EXPECT_EQ(describe_archived(read.journal[1].record), "Пользователь 1");

  // A 4096-byte read ends where the journal begins, so it is not whole and has no journal, yet the
  // users are still read.
  const HandleRead region = handle_read(ByteView(demo).first(4096), "COM3", "", "", "t", {});
  EXPECT_FALSE(region.whole);
  EXPECT_TRUE(region.journal.empty());
  EXPECT_EQ(region.users.size(), 3u);
}

TEST(HandleReadRules, UidTexts) {
  const struct {
    const char* typed;
    std::optional<std::string> key;
  } cases[] = {
      {"04A1B2C3", "04a1b2c3"},
      {"04:a1:b2:c3", "04a1b2c3"},
      {"04 A1-B2 C3", "04a1b2c3"},
      {"", std::nullopt},
      {"04a", std::nullopt},
      {"04g1", std::nullopt},
      {"00112233445566778899", "00112233445566778899"},
      {"0011223344556677889900", std::nullopt},
  };
  // Spaces, colons and dashes are dropped and letters lowered; empty text, an odd count of digits,
  // a non-hex digit and more than 20 digits give no key.
  for (const auto& c : cases) EXPECT_EQ(normalize_uid(c.typed), c.key) << c.typed;
}

TEST(JournalMerge, ReadTwiceAddsNothingAndWrappedJournalKeepsOldRecords) {
  Bytes image = blank_image();
  // Four records at 08:00 to 08:03 with code 6, in positions 0 to 3.
  for (std::size_t k = 0; k < 4; ++k) put_record(image, k, 8, static_cast<int>(k), 6, 0xFF);
  const auto first = read_of(image, "2025-03-21 09:00:00").journal;
  EXPECT_EQ(new_records(first, {}).size(), 4u);
  std::set<RecordKey> archive = keys(first);

  // The same journal read again adds nothing.
  EXPECT_TRUE(new_records(read_of(image, "2025-03-21 09:30:00").journal, archive).empty());

  // The handle wrapped: positions 0 and 1 are written over with later events.
  put_record(image, 0, 10, 0, 8, 0xFF);
  put_record(image, 1, 10, 1, 8, 0xFF);
  // Positions 0 and 1 now hold 10:00 and 10:01 records whose keys are new, while positions 2 and 3
  // are unchanged and add nothing; the BCD date of the first is read back as 2025-03-21 10:00:00.
  const auto added = new_records(read_of(image, "2025-03-21 11:00:00").journal, archive);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].position, 0u);
  EXPECT_EQ(added[0].time, "2025-03-21 10:00:00");
  for (const auto& r : added) archive.insert(key_of(r));
  // The overwritten records stay in the archive beside the new ones.
  EXPECT_EQ(archive.size(), 6u);
  EXPECT_TRUE(archive.contains(key_of(first[0])));
}

TEST(JournalMerge, UserNumberResolvesToTheCardTheSlotHeldAtTheLastReadBefore) {
  // Slot 3 (row 3, index 2) held card A until the read at 10:00, then card B.
  Bytes before = blank_image();
  // Slot index 2 is the one a journal byte of 3 names.
  put_user(before, 2, "AAAA0001", "");
  Bytes after = before;
  put_user(after, 2, "BBBB0002", "");
  const std::vector<UsersAt> reads = {
      {"2025-03-21 08:00:00", read_of(before, "2025-03-21 08:00:00").users},
      {"2025-03-21 10:00:00", read_of(after, "2025-03-21 10:00:00").users},
      {"2025-03-21 12:00:00", read_of(after, "2025-03-21 12:00:00").users},
  };
  const struct {
    int hour;
    const char* card;
  } cases[] = {
      {7, "aaaa0001"},   // before every read: the oldest read tells
      {9, "aaaa0001"},   // after the 08:00 read, before the slot changed hands
      {10, "bbbb0002"},  // at the 10:00 read
      {11, "bbbb0002"},
  };
  for (const auto& c : cases) {
    Bytes image = after;
    // Each record is at hh:30, so 7:30 precedes every read, 9:30 falls after the 08:00 read, and
    // 10:30 and 11:30 after the 10:00 read.
    put_record(image, 0, c.hour, 30, kUserEventCode, 3);
    auto records = read_of(image, "2025-03-21 12:00:00").journal;
    resolve_users(records, reads);
    ASSERT_EQ(records.size(), 1u);
    // UIDs come back lower-cased.
    EXPECT_EQ(records[0].card_uid, c.card) << c.hour;
  }
  // With no reads at all there is nothing to resolve against.
  EXPECT_EQ(read_for_event("2025-03-21 09:00:00", {}), std::nullopt);
}

TEST(HandleIdentity, TwoHandlesNeverMergeSilentlyUnderOneName) {
  const struct {
    const char* what;
    std::string name;
    bool has_journal;
    std::vector<Candidate> candidates;
    Identity expected;
  } cases[] = {
      {"first read of a name", "Склад", true, {}, {std::nullopt, false}},
      {"journal shared", "Склад", true, {{7, "Склад", true, 12, false}}, {7, false}},
      {"another name, journal shared",
       "Склад 2",
       true,
       {{7, "Склад", true, 3, false}},
       {std::nullopt, false}},
      {"same name, journals differ",
       "Склад",
       true,
       {{7, "Склад", true, 0, true}},
       {std::nullopt, true}},
      {"same name, no journal, same users",
       "Склад",
       false,
       {{7, "Склад", true, 0, true}},
       {7, false}},
      {"same name, no journal, users differ",
       "Склад",
       false,
       {{7, "Склад", false, 0, false}},
       {std::nullopt, true}},
      {"tie between two",
       "Склад",
       true,
       {{7, "Склад", true, 2, false}, {8, "Склад", true, 2, false}},
       {std::nullopt, true}},
      {"unnamed joins only by journal",
       "",
       false,
       {{9, "", false, 0, true}},
       {std::nullopt, false}},
      {"unnamed by journal", "", true, {{9, "", true, 5, false}}, {9, false}},
  };
  for (const auto& c : cases) {
    const Identity got = identify(c.name, c.has_journal, c.candidates);
    EXPECT_EQ(got.handle_id, c.expected.handle_id) << c.what;
    EXPECT_EQ(got.name_clash, c.expected.name_clash) << c.what;
  }
  // An empty name is shown as "без имени", and the number 2 is appended to a name in brackets.
  EXPECT_EQ(shown_name("", 1), "без имени");
  EXPECT_EQ(shown_name("Склад", 2), "Склад (2)");
}

TEST(Revoke, RemovesOnlyThatUidAndKeepsThePin) {
  // Only 4096 bytes, so there is no journal region; rows are 16 bytes from offset 16, and the
  // expected image below shows the UID field as the first 10 bytes of a row.
  Bytes image(4096, 0xFF);
  std::fill(image.begin(), image.begin() + 16, 0);
  put_user(image, 0, "04A1B2C3", "1975");
  put_user(image, 1, "045E119A", "");
  put_user(image, 7, "04A1B2C3", "");
  // The upper-case UID typed into slots 0 and 7 matches the lower-case one revoked; slot 1 holds
  // another card.
  const Revoked revoked = revoke_in_image(image, "04a1b2c3");
  EXPECT_EQ(revoked.changed_slots, (std::vector<std::size_t>{0, 7}));
  const auto rows = kvl::user_rows(revoked.image);
  EXPECT_EQ(rows[0], (kvl::RowTexts{"", "1975"}));
  EXPECT_EQ(rows[1], (kvl::RowTexts{"045e119a", ""}));
  EXPECT_EQ(rows[7], (kvl::RowTexts{"", ""}));
  // Nothing outside the two UID fields changed.
  Bytes expected = image;
  // The expected image is the original with only the 10 UID bytes of rows 0 and 7 set back to
  // 0xFF.
  std::fill_n(expected.begin() + 16, 10, Byte{0xFF});
  std::fill_n(expected.begin() + 16 + 16 * 7, 10, Byte{0xFF});
  EXPECT_EQ(revoked.image, expected);

  // An unknown UID changes no slot and returns the image unchanged.
  EXPECT_TRUE(revoke_in_image(image, "ffee0011").changed_slots.empty());
  EXPECT_EQ(revoke_in_image(image, "ffee0011").image, image);
}

TEST(Revoke, StatusAfterARead) {
  const JobStatus pending{JobState::Pending, "t0", std::nullopt};
  const JobStatus done{JobState::Done, "t0", "b.bin"};
  const JobStatus not_held{JobState::NotHeld, "t0", std::nullopt};
  const struct {
    std::optional<JobStatus> before;
    bool holds;
    JobStatus after;
  } cases[] = {
      {std::nullopt, true, {JobState::Pending, "t1", std::nullopt}},
      {std::nullopt, false, {JobState::NotHeld, "t1", std::nullopt}},
      {pending, true, pending},
      {pending, false, {JobState::Done, "t1", std::nullopt}},
      {done, false, done},
      {done, true, {JobState::Pending, "t1", std::nullopt}},
      {not_held, true, {JobState::Pending, "t1", std::nullopt}},
      {not_held, false, {JobState::NotHeld, "t1", std::nullopt}},
  };
  // Holding gives Pending at t1 unless it was already Pending, which is kept with its old time;
  // not holding turns Pending into Done with no file, keeps Done, and otherwise gives NotHeld at
  // t1.
  for (const auto& c : cases) {
    EXPECT_EQ(status_after_read(c.before, c.holds, "t1"), c.after)
        << (c.before ? state_name(c.before->state) : "none") << " " << c.holds;
  }
}

}  // namespace
}  // namespace velt::registry

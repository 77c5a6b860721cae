// Automatic memory backups: the hash, the names, the index, the rule that identical
// consecutive images are kept once, and pruning, on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixed_clock.hpp"
#include "support/temp_folder.hpp"
#include "utils/backups.hpp"
#include "utils/files.hpp"

namespace velt::backups {
namespace {

namespace fs = std::filesystem;
using testing::fixed_local_time;
using testing::slurp;
using testing::TempFolder;

ByteView view(const std::string& text) {
  return {reinterpret_cast<const Byte*>(text.data()), text.size()};
}

Bytes image_of(Byte fill, std::size_t size = 32768) {
  return Bytes(size, fill);
}

Entry entry(const std::string& file, const std::string& text, const std::string& port,
            std::uintmax_t size = 32768, const std::string& hash = "h") {
  return Entry{file, text, "KV-L", port, "2025-03-21 14:05:09", size, hash};
}

TEST(BackupHash, IsSha256AcrossTheBlockEdges) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the block, a second one follows.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(view(c.input)), c.hex) << c.input.size() << " bytes";
  }
}

TEST(BackupNames, AreSafeForEveryFileSystemAndNeverTaken) {
  struct Case {
    std::string text;
    std::string port;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Склад", "/dev/ttyUSB0", "Склад_ttyUSB0_2025-03-21_14-05-09.bin"},
      {"Office 3", "COM3", "Office 3_COM3_2025-03-21_14-05-09.bin"},
      {"a/b:c*?", "COM3", "a_b_c___COM3_2025-03-21_14-05-09.bin"},
      {"", "COM3", "_COM3_2025-03-21_14-05-09.bin"},
      {"NUL", "", "NUL__2025-03-21_14-05-09.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name(c.text, c.port, fixed_local_time()), c.name) << c.text;
  }

  const std::vector<Entry> entries = {entry("a.bin", "x", "p"), entry("A_2.bin", "x", "p")};
  EXPECT_EQ(free_file_name("b.bin", entries, {}), "b.bin");
  // Letter case does not make a name free (Windows compares without it).
  EXPECT_EQ(free_file_name("a.bin", entries, {}), "a_3.bin");
  EXPECT_EQ(free_file_name("b.bin", entries, [](const std::string& n) { return n == "b.bin"; }),
            "b_2.bin");
}

TEST(BackupIndex, RoundTripsAndRefusesWhatItNeverWrites) {
  const std::vector<Entry> entries = {
      Entry{"Склад_COM3_2025-03-21_14-05-09.bin", "Склад", "KV-L v1.2\n", "COM3",
            "2025-03-21 14:05:09", 32768, sha256_hex(image_of(1))},
      entry("b.bin", "", "/dev/ttyUSB0", 4096)};
  const std::string text = index_text(entries);
  auto parsed = parse_index(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed.value(), entries);
  EXPECT_NE(text.find("\"device_text\": \"Склад\""), std::string::npos) << text;

  for (const std::string bad : {"", "[]", "{\"backups\": {}}", "{\"backups\": [1]}",
                                "{\"backups\": [{\"file\": \"a.bin\"}]}",
                                "{\"backups\": [{\"file\": \"../x.bin\", \"device_text\": \"\", "
                                "\"identification\": \"\", \"port\": \"\", \"time\": \"\", "
                                "\"size\": 1, \"sha256\": \"\"}]}"}) {
    EXPECT_FALSE(parse_index(bad)) << bad;
  }
}

TEST(BackupRules, OnlyAnImageLikeTheHandlesNewestIsSkipped) {
  const std::vector<Entry> entries = {entry("1", "A", "COM1", 1, "x"),
                                      entry("2", "B", "COM2", 1, "y"),
                                      entry("3", "A", "COM1", 1, "y")};
  EXPECT_TRUE(same_as_newest(entries, {"A", "COM1"}, "y"));
  // An older image of the same handle comes back: it is kept again.
  EXPECT_FALSE(same_as_newest(entries, {"A", "COM1"}, "x"));
  // The same text on another port is another handle.
  EXPECT_FALSE(same_as_newest(entries, {"A", "COM2"}, "y"));
  EXPECT_TRUE(same_as_newest(entries, {"B", "COM2"}, "y"));
  EXPECT_FALSE(same_as_newest({}, {"A", "COM1"}, "y"));

  EXPECT_EQ(newest_first(entries, Handle{"A", "COM1"}),
            (std::vector<Entry>{entries[2], entries[0]}));
  EXPECT_EQ(newest_first(entries).front(), entries[2]);
}

// One port as typed and as the port list shows it.
#ifdef _WIN32
const std::string kTypedPort = "\\\\.\\com3";
const std::string kListedPort = "COM3";
#else
const std::string kTypedPort = "/dev/pts/0";
const std::string kListedPort = "pts/0";
#endif

// Backups recorded under another spelling of the port belong to the same handle: they are
// found, counted and pruned with it.
TEST(BackupRules, AnotherSpellingOfThePortIsTheSameHandle) {
  const std::vector<Entry> entries = {entry("1", "A", kTypedPort, 10, "x"),
                                      entry("2", "A", kListedPort, 10, "y"),
                                      entry("3", "A", kTypedPort, 10, "y")};
  EXPECT_TRUE(same_as_newest(entries, {"A", kListedPort}, "y"));
  EXPECT_TRUE(same_as_newest(entries, {"A", kTypedPort}, "y"));
  EXPECT_EQ(handle_of(entries[0]), (Handle{"A", kListedPort}));
  EXPECT_EQ(newest_first(entries, Handle{"A", kListedPort}).size(), 3u);
  EXPECT_EQ(newest_of(entries, Handle{"A", kListedPort}), entries[2]);
  // Two a handle: the oldest goes, whichever spelling it was recorded under.
  EXPECT_EQ(to_prune(entries, 2, 100), std::vector<std::size_t>{0});
  // The total bound may take the second, never the newest.
  EXPECT_EQ(to_prune(entries, 50, 10), (std::vector<std::size_t>{0, 1}));
}

TEST(BackupRules, PruningTakesTheOldestAndNeverTheNewestOfAHandle) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::size_t per_handle;
    std::uintmax_t max_total;
    std::vector<std::size_t> pruned;
  };
  const std::vector<Case> cases = {
      {"within the bounds", {entry("1", "A", "P", 10), entry("2", "A", "P", 10)}, 2, 100, {}},
      {"a third of one handle",
       {entry("1", "A", "P", 10), entry("2", "B", "P", 10), entry("3", "A", "P", 10),
        entry("4", "A", "P", 10)},
       2,
       100,
       {0}},
      {"too many bytes: the oldest go, of any handle",
       {entry("1", "A", "P", 40), entry("2", "B", "P", 40), entry("3", "A", "P", 40),
        entry("4", "B", "P", 40)},
       50,
       100,
       {0, 1}},
      {"the newest of every handle stay even over the bound",
       {entry("1", "A", "P", 80), entry("2", "B", "P", 80), entry("3", "C", "P", 80)},
       50,
       100,
       {}},
      {"the newest of a handle is skipped, an older of another goes",
       {entry("1", "A", "P", 60), entry("2", "B", "P", 30), entry("3", "B", "P", 30)},
       50,
       80,
       {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_prune(c.entries, c.per_handle, c.max_total), c.pruned) << c.name;
  }
  // The numbers the program keeps by.
  EXPECT_EQ(kKeptPerHandle, 50u);
  EXPECT_EQ(kMaxTotalBytes, 200u * 1024 * 1024);
}

class BackupFolder : public ::testing::Test {
 protected:
  Result<Stored, std::string> store(const Bytes& image, const std::string& text = "Склад",
                                    const std::string& port = "/dev/ttyUSB0") {
    return store_backup(dir, image, Source{text, "KV-L v1.2", port}, fixed_local_time());
  }
  std::vector<Entry> listed() {
    auto loaded = load_backups(dir);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded.value() : std::vector<Entry>{};
  }

  TempFolder folder;
  // Made by the first backup, as in a new user's data folder.
  std::string dir = folder.file("data/backups");
};

TEST_F(BackupFolder, ADumpIsKeptOnceOwnerOnlyAndIndexed) {
  EXPECT_TRUE(listed().empty());
  const Bytes image = image_of(0x5A);
  auto first = store(image);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->added);
  EXPECT_EQ(path_from_utf8(first->path),
            path_from_utf8(dir) / path_from_utf8("Склад_ttyUSB0_2025-03-21_14-05-09.bin"));
  EXPECT_EQ(slurp(path_from_utf8(first->path)), std::string(image.begin(), image.end()));
#ifndef _WIN32
  EXPECT_EQ(fs::status(path_from_utf8(first->path)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path_from_utf8(dir)).permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  auto again = store(image);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->added);
  EXPECT_EQ(again->path, first->path);

  // Another image in the same second gets a name of its own.
  auto other = store(image_of(0x11));
  ASSERT_TRUE(other);
  EXPECT_EQ(path_from_utf8(other->path),
            path_from_utf8(dir) / path_from_utf8("Склад_ttyUSB0_2025-03-21_14-05-09_2.bin"));

  const auto entries = listed();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].identification, "KV-L v1.2");
  EXPECT_EQ(entries[0].time, "2025-03-21 14:05:09");
  EXPECT_EQ(entries[0].size, 32768u);
  EXPECT_EQ(entries[0].hash, sha256_hex(image));
  auto read = read_backup(dir, entries[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), image);
}

TEST_F(BackupFolder, TwoSpellingsOfOnePortKeepOneBackupUnderTheListedName) {
  const Bytes image = image_of(0x5A);
  auto typed = store(image, "Склад", kTypedPort);
  ASSERT_TRUE(typed) << typed.error();
  auto listed_name = store(image, "Склад", kListedPort);
  ASSERT_TRUE(listed_name);
  EXPECT_FALSE(listed_name->added);
  const auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].port, kListedPort);
}

TEST_F(BackupFolder, PruningKeepsTheNewestOfEveryHandle) {
  ASSERT_TRUE(store(image_of(0xEE), "Вход", "COM1"));
  for (std::size_t i = 0; i < kKeptPerHandle + 2; ++i) {
    ASSERT_TRUE(store(image_of(static_cast<Byte>(i), 64), "Склад", "COM3"));
  }
  const auto entries = listed();
  ASSERT_EQ(entries.size(), kKeptPerHandle + 1);
  EXPECT_EQ(entries[0].device_text, "Вход");
  // The two oldest of "Склад" went, their files too; the newest is the last stored.
  EXPECT_EQ(read_backup(dir, entries[1]).value(), image_of(2, 64));
  EXPECT_EQ(read_backup(dir, entries.back()).value(), image_of(kKeptPerHandle + 1, 64));
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(path_from_utf8(dir))) {
    if (f.path().extension() == ".bin") ++files;
  }
  EXPECT_EQ(files, kKeptPerHandle + 1);
}

TEST_F(BackupFolder, TroubleIsReportedNotHidden) {
  // A data folder that cannot be made: a file stands where it would be.
  ASSERT_TRUE(write_file_atomically(folder.file("data"), view("x"), FileAccess::Default));
  auto blocked = store(image_of(1));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find(folder.file("data")), std::string::npos) << blocked.error();
  fs::remove(path_from_utf8(folder.file("data")));

  // A file changed after it was kept is not taken for the backup.
  auto stored = store(image_of(1));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(write_file_atomically(stored->path, image_of(2), FileAccess::OwnerOnly));
  auto read = read_backup(dir, listed().front());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("файл изменён после сохранения"), std::string::npos);

  // A file removed by hand drops out of the list; a damaged index is reported.
  fs::remove(path_from_utf8(stored->path));
  EXPECT_TRUE(listed().empty());
  ASSERT_TRUE(write_file_atomically(folder.file("data/backups/index.json"), view("{"),
                                    FileAccess::Default));
  EXPECT_FALSE(load_backups(dir));
  // ... and the next backup starts it anew.
  ASSERT_TRUE(store(image_of(3)));
  EXPECT_EQ(listed().size(), 1u);
}

TEST(BackupTexts, AreExact) {
  EXPECT_EQ(backup_named_text("/d/a.bin"), "Резервная копия памяти ручки: /d/a.bin");
  EXPECT_EQ(partly_written_text(std::string("/d/a.bin")),
            "Ручка может быть записана лишь частично. Резервная копия памяти ручки: /d/a.bin");
  EXPECT_EQ(partly_written_text(std::nullopt), "Ручка может быть записана лишь частично.");
  EXPECT_EQ(backup_failed_text("нет места"),
            "Не удалось сохранить резервную копию памяти ручки: нет места");
}

}  // namespace
}  // namespace velt::backups

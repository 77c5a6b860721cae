// The registry in real SQLite files in temporary folders: migrations from every earlier
// schema, what reads record and how lookups answer, a damaged file set aside, a newer schema
// and a locked file refused without stopping anything, and two programs writing at once.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/kvl_device.hpp"
#include "support/cli_process.hpp"
#include "support/served_device.hpp"
#include "support/temp_folder.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/registry/recorder.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;

// Packs a value of 0 to 99 as binary-coded decimal, tens in the high nibble and units in the low
// one: 21 becomes 0x21 and 9 becomes 0x09.
Byte bcd(int v) {
  return static_cast<Byte>((v / 10) << 4 | (v % 10));
}

// A whole image: users by slot, and journal records (position, hour, code, byte).
struct Event {
  // Index of the 16-byte journal record, counted from the start of the journal area at offset
  // 4096.
  std::size_t position;
  int hour;
  Byte code;
  Byte byte;
};
// Starts from 32 KiB of 0xFF with the first 16 bytes zeroed, writes the users through
// kvl::edit_card, then stamps each event's nine-byte head into its record; everything else in the
// image keeps those fill values.
Bytes image(const std::vector<std::pair<std::size_t, std::string>>& users,
            const std::vector<Event>& events) {
  Bytes m(32768, 0xFF);
  std::fill(m.begin(), m.begin() + 16, 0);
  for (const auto& [slot, uid] : users) kvl::edit_card(m, slot, true, uid);
  for (const Event& e : events) {
    // Position 2, for example, lands at 4096 + 32 = 4128.
    const std::size_t at = 4096 + 16 * e.position;
    // Every head carries the same fixed bytes apart from the hour, so the journal assertions below
    // read every event as falling on 2025-03-21 and differing only in hour, code and byte.
    const Byte head[9] = {0, 0, bcd(e.hour), bcd(21), 5, bcd(3), bcd(25), e.code, e.byte};
    std::copy(std::begin(head), std::end(head), m.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return m;
}

// Port and identification are fixed, so reads differ only in memory, handle name and time.
registry::HandleRead read_of(const Bytes& memory, const std::string& name,
                             const std::string& time) {
  return registry::handle_read(memory, "/dev/ttyUSB0", "KV-L v1.3", name, time, std::nullopt);
}

// tm_year counts from 1900 and tm_mon from 0, so this is 2025-03-21 14:00:00, the stamp expected
// in the name of a damaged file set aside.
std::tm fixed_time() {
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 21;
  t.tm_hour = 14;
  return t;
}

class RegistryFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::core_app(); }

  // Notices from the store go into `notices`, and the fixed time makes names built from it
  // predictable. A failed open is reported with its error and yields nullptr, so callers can
  // ASSERT on the result.
  std::unique_ptr<registry::Storage> open(int busy_ms = kRegistryBusyTimeoutMs) {
    auto opened = open_sqlite_registry(
        file, [this](const std::string& t) { notices.push_back(t); }, fixed_time(), busy_ms);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? std::move(opened.value()) : nullptr;
  }

  // A connection of the test's own, as another program would have.
  QSqlDatabase raw(const QString& name) {
    // Each connection gets its own name so it can sit beside the store's. The QSqlDatabase and its
    // queries must be gone before removeDatabase is called with that name, which is why callers
    // scope them in blocks.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(QString::fromStdString(file));
    EXPECT_TRUE(db.open());
    return db;
  }

  // Gives -1 when the table cannot be queried or has no row, as when no file existed before.
  int version() {
    int v = -1;
    {
      QSqlDatabase db = raw(QStringLiteral("probe"));
      QSqlQuery q(db);
      if (q.exec(QStringLiteral("SELECT version FROM registry_schema")) && q.next()) {
        v = q.value(0).toInt();
      }
    }
    // Runs only after the block above has destroyed the connection and query that use "probe".
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    return v;
  }

  testing::TempFolder folder;
  std::string file = folder.file("data/velt/registry.sqlite");
  std::vector<std::string> notices;
};

TEST_F(RegistryFile, MigratesFromEveryEarlierVersionKeepingWhatItHolds) {
  // Version 0 means no file at all. Each later version is built, filled and then opened, so every
  // step of migration up to the latest is exercised.
  for (int from = 0; from < kRegistrySchemaVersion; ++from) {
    SCOPED_TRACE(from);
    // Each pass starts from an empty data folder, so no registry from the previous version is left
    // behind.
    std::filesystem::remove_all(folder.path() / "data");
    std::filesystem::create_directories(folder.path() / "data/velt");
    if (from > 0) {
      ASSERT_TRUE(create_sqlite_registry_at_version(file, from));
      // What that version's program recorded: a handle with one read holding one card.
      {
        QSqlDatabase db = raw(QStringLiteral("old"));
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral(
            "INSERT INTO handles (id, name, ordinal, name_clash, identification, first_read, "
            "last_read_id) VALUES (1, 'Склад', 1, 0, 'KV-L', '2025-03-20 10:00:00', 1)")));
        ASSERT_TRUE(q.exec(QStringLiteral(
            "INSERT INTO handle_reads (id, handle_id, time, port, identification, device_text, "
            "settings, admin_pin_set, whole, journal_added) VALUES (1, 1, "
            "'2025-03-20 10:00:00', 'COM3', 'KV-L', 'Склад', '', 0, 0, 0)")));
        ASSERT_TRUE(q.exec(QStringLiteral(
            "INSERT INTO read_users (read_id, slot, uid, pin_set) VALUES (1, 4, 'aabbccdd', 0)")));
      }
      QSqlDatabase::removeDatabase(QStringLiteral("old"));
      // Confirms the file really holds the old version before the store opens and migrates it.
      EXPECT_EQ(version(), from);
    }
    {
      auto store = open();
      ASSERT_TRUE(store);
      if (from > 0) {
        auto where = store->where("aabbccdd");
        ASSERT_TRUE(where);
        ASSERT_EQ(where->size(), 1u);
        EXPECT_EQ(where->at(0).handle, "Склад");
        EXPECT_EQ(where->at(0).slot, 4u);
      }
      // The latest schema's tables are there.
      auto job = store->revoke("aabbccdd", "2025-03-22 09:00:00");
      ASSERT_TRUE(job) << job.error();
      EXPECT_EQ(job->handles.size(), from > 0 ? 1u : 0u);
    }
    // Checked after the store is destroyed, through a fresh connection.
    EXPECT_EQ(version(), kRegistrySchemaVersion);
  }
#ifndef _WIN32
  namespace fs = std::filesystem;
  // On POSIX the migrated file ends up readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(RegistryFile, ReadsArchiveTheJournalOnceAndAnswerWhereAndWho) {
  auto store = open();
  ASSERT_TRUE(store);
  // Slot 3 (index 2) holds card A at the first read; a later read shows it holds card B.
  const Bytes first = image({{2, "AAAA0001"}}, {{0, 8, 6, 0xFF}, {1, 9, 1, 3}});
  auto one = store->record_handle_read(read_of(first, "Склад", "2025-03-21 10:00:00"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_TRUE(one->new_handle);
  EXPECT_EQ(one->journal_added, 2u);
  // Same memory read again: every record is already archived, so none is added, and the handle is
  // recognised as the same one.
  auto again = store->record_handle_read(read_of(first, "Склад", "2025-03-21 10:05:00"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle_id, one->handle_id);
  EXPECT_EQ(again->journal_added, 0u);

  // The journal wrapped: position 0 now holds a user event of 11:00; this read shows slot 3
  // holding card B, but at the last read before 11:00 it held card A.
  const Bytes later = image({{2, "BBBB0002"}}, {{0, 11, 1, 3}, {1, 9, 1, 3}});
  // Only position 0 changed, so one record is added. Its card is taken from the 10:05 read, the
  // last read before the 11:00 event, which showed slot 3 holding card A.
  auto third = store->record_handle_read(read_of(later, "Склад", "2025-03-21 12:00:00"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->handle_id, one->handle_id);
  EXPECT_EQ(third->journal_added, 1u);
  // An event after the 12:00 read: card B.
  const Bytes latest = image({{2, "BBBB0002"}}, {{0, 11, 1, 3}, {1, 9, 1, 3}, {2, 13, 1, 3}});
  ASSERT_EQ(
      store->record_handle_read(read_of(latest, "Склад", "2025-03-21 14:00:00"))->journal_added,
      1u);

  auto all = store->journal({});
  ASSERT_TRUE(all);
  // Records come newest first: 13:00 (card B, from the 12:00 read before it), 11:00 and 09:00
  // (card A), then 08:00.
  ASSERT_EQ(all->size(), 4u);  // the overwritten 08:00 record stays
  EXPECT_EQ(all->at(0).time, "2025-03-21 13:00:00");
  EXPECT_EQ(all->at(0).card_uid, "bbbb0002");
  EXPECT_EQ(all->at(1).time, "2025-03-21 11:00:00");
  EXPECT_EQ(all->at(1).card_uid, "aaaa0001");
  EXPECT_EQ(all->at(2).card_uid, "aaaa0001");
  EXPECT_EQ(all->at(2).description, "Пользователь 3");
  EXPECT_EQ(all->at(3).description, "Рукоятка замка освобождена ");

  ASSERT_TRUE(store->set_cards({{"aaaa0001", "Иванов"}}));
  registry::JournalFilter by_holder;
  // "Иван" matches the holder "Иванов" as part of the name, picking up the two card-A records.
  by_holder.holder = "Иван";
  auto ivanov = store->journal(by_holder);
  ASSERT_TRUE(ivanov);
  ASSERT_EQ(ivanov->size(), 2u);
  EXPECT_EQ(ivanov->at(0).holder, "Иванов");
  registry::JournalFilter by_card;
  by_card.card = "bbbb0002";
  EXPECT_EQ(store->journal(by_card)->size(), 1u);

  // Where: by each handle's last read only.
  EXPECT_TRUE(store->where("aaaa0001")->empty());
  ASSERT_EQ(store->where("bbbb0002")->size(), 1u);

  // Another handle of the same name with a journal of its own: never merged into the first.
  const Bytes other = image({}, {{0, 7, 0, 0xFF}});
  auto clash = store->record_handle_read(read_of(other, "Склад", "2025-03-21 13:00:00"));
  ASSERT_TRUE(clash);
  EXPECT_TRUE(clash->new_handle);
  EXPECT_TRUE(clash->name_clash);
  EXPECT_EQ(clash->shown_name, "Склад (2)");
  EXPECT_EQ(store->handles()->size(), 2u);
}

TEST_F(RegistryFile, RevokeJobStatusFollowsReadsAndWrites) {
  auto store = open();
  ASSERT_TRUE(store);
  // Card 04A1B2C3 sits in slot 0 of the first door only. The revoke below uses the lowercase uid
  // and still finds it.
  const Bytes holder = image({{0, "04A1B2C3"}}, {{0, 8, 0, 0xFF}});
  const Bytes other = image({{0, "05060708"}}, {{0, 9, 0, 0xFF}});
  auto a = store->record_handle_read(read_of(holder, "Дверь 1", "2025-03-21 10:00:00"));
  auto b = store->record_handle_read(read_of(other, "Дверь 2", "2025-03-21 10:00:00"));
  ASSERT_TRUE(a && b);
  auto job = store->revoke("04a1b2c3", "2025-03-21 11:00:00");
  ASSERT_TRUE(job);
  // Handles come in the order they were first recorded, each with its own state: the holder is
  // Pending, the other NotHeld.
  ASSERT_EQ(job->handles.size(), 2u);
  EXPECT_EQ(job->handles[0].status.state, registry::JobState::Pending);
  EXPECT_EQ(job->handles[1].status.state, registry::JobState::NotHeld);

  // Read again: still pending, and told so.
  auto reread = store->record_handle_read(read_of(holder, "Дверь 1", "2025-03-21 12:00:00"));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->pending_revokes, std::vector<std::string>{"04a1b2c3"});
  // A handle read for the first time after the job is checked too.
  auto c = store->record_handle_read(
      read_of(image({{9, "04A1B2C3"}}, {{0, 7, 8, 0xFF}}), "Дверь 3", "2025-03-21 12:30:00"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pending_revokes, std::vector<std::string>{"04a1b2c3"});

  auto pending = store->pending_jobs(a->handle_id);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  // Marks the first door done, with its time and the name of the backup made before the write.
  ASSERT_TRUE(store->finish_job(pending->at(0).job_id, a->handle_id, "2025-03-21 13:00:00",
                                std::string("before.bin")));
  auto jobs = store->jobs(std::string("04a1b2c3"));
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  ASSERT_EQ(jobs->at(0).handles.size(), 3u);
  EXPECT_EQ(jobs->at(0).handles[0].status,
            (registry::JobStatus{registry::JobState::Done, "2025-03-21 13:00:00", "before.bin"}));
  // The third door still holds the card, so its part of the job stays pending.
  EXPECT_EQ(jobs->at(0).handles[2].status.state, registry::JobState::Pending);
}

TEST_F(RegistryFile, DamagedFileIsSetAsideAndANewRegistryBegun) {
  std::filesystem::create_directories(folder.path() / "data/velt");
  // 4096 bytes of 'x' are not an SQLite file, so the open must treat it as damaged.
  const std::string junk(4096, 'x');
  ASSERT_TRUE(write_file_atomically(file, junk, FileAccess::Default));
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(notices.size(), 1u);
  const std::string aside = folder.file("data/velt/registry.damaged-2025-03-21_14-00-00.sqlite");
  EXPECT_NE(notices[0].find(aside), std::string::npos) << notices[0];
  // The damaged file is moved aside byte for byte, and a new registry takes its place and accepts
  // a read.
  EXPECT_EQ(testing::slurp(path_from_utf8(aside)), junk);
  EXPECT_TRUE(store->record_handle_read(read_of(image({}, {}), "", "2025-03-21 14:00:00")));

  // A second damaged file the same second does not overwrite the first one set aside.
  store.reset();
  // The store and its -wal and -shm side files go, so only the new damaged file is left at the
  // registry path.
  std::filesystem::remove(path_from_utf8(file));
  std::filesystem::remove(path_from_utf8(file + "-wal"));
  std::filesystem::remove(path_from_utf8(file + "-shm"));
  ASSERT_TRUE(write_file_atomically(file, std::string(4096, 'y'), FileAccess::Default));
  ASSERT_TRUE(open());
  EXPECT_EQ(testing::slurp(path_from_utf8(aside)), junk);
  // Same second, same stamp: the second file aside gets a "_2" suffix.
  EXPECT_EQ(testing::slurp(path_from_utf8(
                folder.file("data/velt/registry.damaged-2025-03-21_14-00-00_2.sqlite"))),
            std::string(4096, 'y'));
}

TEST_F(RegistryFile, NewerSchemaAndLockedFileAreRefusedAndToldOnce) {
  ASSERT_TRUE(open());
  {
    QSqlDatabase db = raw(QStringLiteral("newer"));
    // A version above kRegistrySchemaVersion stands for a file written by a newer program.
    ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("UPDATE registry_schema SET version = 99")));
  }
  QSqlDatabase::removeDatabase(QStringLiteral("newer"));
  auto newer = open_sqlite_registry(file, {}, fixed_time());
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().find("версия схемы 99"), std::string::npos) << newer.error();
  // The refused file is neither migrated nor rewritten.
  EXPECT_EQ(version(), 99);  // left as it was
  {
    QSqlDatabase db = raw(QStringLiteral("newer"));
    // Puts the version back so the lock case below opens normally.
    ASSERT_TRUE(QSqlQuery(db).exec(
        QStringLiteral("UPDATE registry_schema SET version = %1").arg(kRegistrySchemaVersion)));
  }
  QSqlDatabase::removeDatabase(QStringLiteral("newer"));

  // Another program holds the write lock: recording fails, is told once, and a later record
  // goes in once the lock is gone.
  std::ostringstream trace;
  std::vector<std::string> told;
  // Each record opens the registry through this factory with a 50 ms busy timeout, so a locked
  // file fails quickly instead of waiting the default time.
  registry::Recorder recorder(
      [this](const registry::Notice& n) { return open_sqlite_registry(file, n, fixed_time(), 50); },
      trace, [&told](const std::string& t) { told.push_back(t); });
  {
    QSqlDatabase db = raw(QStringLiteral("lock"));
    QSqlQuery lock(db);
    // BEGIN EXCLUSIVE holds the write lock on this connection until the ROLLBACK below.
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    EXPECT_FALSE(recorder.handle_read(read_of(image({}, {}), "Дверь", "2025-03-21 10:00:00")));
    EXPECT_FALSE(recorder.handle_read(read_of(image({}, {}), "Дверь", "2025-03-21 10:01:00")));
    ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
  }
  QSqlDatabase::removeDatabase(QStringLiteral("lock"));
  // Two failed records but one message: a failure that repeats is told only once.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("Реестр устройств недоступен: ", 0), 0u) << told[0];
  EXPECT_TRUE(recorder.handle_read(read_of(image({}, {}), "Дверь", "2025-03-21 10:02:00")));
  // Recording again after the lock is gone adds no message.
  EXPECT_EQ(told.size(), 1u);
}

#ifndef _WIN32
TEST_F(RegistryFile, AWindowDumpAndAKvlBackupAtOnceLoseNothing) {
  // Bounds the whole run, since start_cli and the serving have no time-out of their own.
  testing::Watchdog watchdog{150s};
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(image({{0, "11223344"}}, {{0, 8, 0, 0xFF}}));
  device->set_text("Kassa");
  auto served = testing::serve_device(device);
  const std::string data_home = folder.file("data");

  // velt-cli reads one handle while this program records reads of another.
  QProcess cli;
  // The CLI gets the test's data folder as XDG_DATA_HOME, so it records into the same registry
  // file as this store while both run.
  testing::start_cli(cli, {"kvl", "backup", "--port", served.port(), folder.file("k.bin")},
                     data_home);
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Event> events;
  for (int i = 0; i < 20; ++i) {
    // Its journal grows by one record with each read.
    events.push_back({static_cast<std::size_t>(i), 10, 0, 0xFF});
    events.back().hour = 10 + i % 10;
    Bytes m = image({{1, "55667788"}}, events);
    // Seconds are padded to two digits: "10:00:05", "10:00:15".
    const std::string time =
        "2025-03-21 10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_TRUE(store->record_handle_read(read_of(m, "Склад", time)));
  }
  ASSERT_TRUE(cli.waitForFinished(60000));
  const auto outcome = testing::outcome_of(cli);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;

  auto handles = store->handles();
  ASSERT_TRUE(handles);
  // Both programs' writes survive: the CLI's handle with its one read, and the 20 reads and 20
  // records of this program's handle.
  ASSERT_EQ(handles->size(), 2u);
  EXPECT_EQ(handles->at(0).shown_name, "Kassa");
  EXPECT_EQ(handles->at(0).reads, 1u);
  EXPECT_EQ(handles->at(1).reads, 20u);
  EXPECT_EQ(handles->at(1).journal_records, 20u);
  EXPECT_EQ(store->where("11223344")->size(), 1u);
}
#endif

}  // namespace
}  // namespace velt

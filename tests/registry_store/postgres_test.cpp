// The registry on a real PostgreSQL server (a throwaway cluster per test, on a Unix socket):
// the same migrations as on SQLite, connection failures told in Russian while device work goes
// on, the outbox that keeps what a stopped server could not take and sends it once, two
// programs recording and revoking at once, and a whole registry copied both ways.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kvl_device.hpp"
#include "support/cli_process.hpp"
#include "support/kept_backups.hpp"
#include "support/pg_cluster.hpp"
#include "support/served_device.hpp"
#include "support/temp_folder.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/registry/recorder.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Byte bcd(int v) {
  return static_cast<Byte>((v / 10) << 4 | (v % 10));
}

// A whole image: users by slot, and journal records (position, hour).
Bytes image(const std::vector<std::pair<std::size_t, std::string>>& users,
            const std::vector<std::pair<std::size_t, int>>& events) {
  Bytes m(sim::KvLDevice::kMemorySize, 0xFF);
  std::fill(m.begin(), m.begin() + 16, 0);
  for (const auto& [slot, uid] : users) EXPECT_TRUE(kvl::edit_card(m, slot, true, uid));
  for (const auto& [position, hour] : events) {
    const std::size_t at = 4096 + 16 * position;
    const Byte head[9] = {0, 0, bcd(hour), bcd(21), 5, bcd(3), bcd(25), 0, 0xFF};
    std::copy(std::begin(head), std::end(head), m.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return m;
}

registry::HandleRead read_of(const Bytes& memory, const std::string& name,
                             const std::string& time) {
  return registry::handle_read(memory, "/dev/ttyUSB0", "KV-L v1.3", name, time, std::nullopt);
}

class Postgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::core_app(); }

  void SetUp() override {
    if (!cluster.missing().empty()) GTEST_SKIP() << cluster.missing();
    ASSERT_TRUE(cluster.running()) << cluster.error() << cluster.log();
    ASSERT_TRUE(cluster.create_database("registry")) << cluster.error();
  }

  std::unique_ptr<registry::Storage> open(const std::string& database = "registry") {
    auto opened = open_postgres_registry(cluster.target(database));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? std::move(opened.value()) : nullptr;
  }

  // Runs `sql` on a connection of the test's own; the first column of the first row.
  QVariant sql(const std::string& database, const std::string& text) {
    QVariant out;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("raw"));
      db.setHostName(QString::fromStdString(cluster.socket_folder()));
      db.setUserName(QString::fromLatin1(testing::PgCluster::kUser));
      db.setDatabaseName(QString::fromStdString(database));
      EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
      QSqlQuery q(db);
      EXPECT_TRUE(q.exec(QString::fromStdString(text)))
          << text << ": " << q.lastError().text().toStdString();
      if (q.next()) out = q.value(0);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return out;
  }

  testing::PgCluster cluster;
  testing::TempFolder folder;
};

TEST_F(Postgres, MigratesAnEmptyDatabaseAndFromEveryEarlierVersion) {
  for (int from = 0; from < kRegistrySchemaVersion; ++from) {
    SCOPED_TRACE(from);
    const std::string db = "m" + std::to_string(from);
    ASSERT_TRUE(cluster.create_database(db)) << cluster.error();
    if (from > 0) {
      ASSERT_TRUE(create_postgres_registry_at_version(cluster.target(db), from));
      EXPECT_EQ(sql(db, "SELECT version FROM registry_schema").toInt(), from);
      // What that version's program recorded: a handle with one read holding one card.
      sql(db,
          "INSERT INTO handles (name, ordinal, name_clash, identification, first_read) "
          "VALUES ('Склад', 1, 0, 'KV-L', '2025-03-20 10:00:00')");
      sql(db,
          "INSERT INTO handle_reads (handle_id, time, port, identification, device_text, "
          "settings, admin_pin_set, whole, journal_added) SELECT id, '2025-03-20 10:00:00', "
          "'COM3', 'KV-L', 'Склад', '', 0, 0, 0 FROM handles");
      sql(db, "UPDATE handles SET last_read_id = (SELECT MAX(id) FROM handle_reads)");
      sql(db,
          "INSERT INTO read_users (read_id, slot, uid, pin_set) SELECT id, 4, 'aabbccdd', 0 "
          "FROM handle_reads");
    }
    auto store = open(db);
    ASSERT_TRUE(store);
    EXPECT_EQ(sql(db, "SELECT version FROM registry_schema").toInt(), kRegistrySchemaVersion);
    if (from > 0) {
      auto where = store->where("aabbccdd");
      ASSERT_TRUE(where) << where.error();
      ASSERT_EQ(where->size(), 1u);
      EXPECT_EQ(where->at(0).handle, "Склад");
    }
    // The latest schema's tables are there and take records.
    auto job = store->revoke("aabbccdd", "2025-03-22 09:00:00");
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->handles.size(), from > 0 ? 1u : 0u);
    auto read = store->record_handle_read(
        read_of(image({{1, "AAAA0001"}}, {{0, 8}, {1, 9}}), "Дверь", "2025-03-22 10:00:00"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->journal_added, 2u);
  }
  // A registry of a newer schema is left as it is.
  sql("m0", "UPDATE registry_schema SET version = 99");
  auto newer = open_postgres_registry(cluster.target("m0"));
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().find("версия схемы 99"), std::string::npos) << newer.error();
  EXPECT_EQ(sql("m0", "SELECT version FROM registry_schema").toInt(), 99);
}

// Each failure to connect is told in Russian; velt-cli's backup of a simulated handle goes on
// and succeeds.
TEST_F(Postgres, ConnectionFailuresAreToldInRussianAndDeviceWorkGoesOn) {
  testing::Watchdog watchdog{150s};
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(image({{0, "11223344"}}, {{0, 8}}));
  auto served = testing::serve_device(device);
  testing::TempFolder empty_socket_folder;
  struct Case {
    std::string name;
    std::string uri;
    std::string password;  // PGPASSWORD, over the password file
    std::string told;
  };
  const std::vector<Case> cases = {
      {"wrong password", cluster.uri("registry"), "not-the-password",
       "сервер реестра не принял пароль"},
      {"refused", "postgresql://velt@/registry?host=" + empty_socket_folder.path().string(), "",
       "сервер реестра не отвечает"},
      {"unknown database", cluster.uri("nosuchdb"), "", "нет такой базы данных"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.password.empty()) {
      unsetenv("PGPASSWORD");
    } else {
      setenv("PGPASSWORD", c.password.c_str(), 1);
    }
    auto parsed = parse_registry_location(c.uri);
    ASSERT_TRUE(parsed);
    auto opened = open_postgres_registry(*parsed->postgres);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(c.told), std::string::npos) << opened.error();
    // No password ever in what is told.
    EXPECT_EQ(opened.error().find(testing::PgCluster::kPassword), std::string::npos);

    const std::string data = folder.file("data-" + std::to_string(&c - cases.data()));
    const auto o = testing::run_cli_with(
        {"kvl", "backup", "--port", served.port(), "--registry", c.uri, folder.file("k.bin")},
        data);
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_NE(o.err.find(c.told), std::string::npos) << o.err;
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "k.bin"), sim::KvLDevice::kMemorySize);
  }
  unsetenv("PGPASSWORD");

  // A password in the URI is refused before anything is tried.
  const auto refused = testing::run_cli_with(
      {"--registry", "postgresql://velt:secret@db.example/site", "registry", "devices"},
      folder.file("data"));
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.err.find("пароль в адресе реестра не принимается"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("secret"), std::string::npos);
}

TEST_F(Postgres, WhatAStoppedServerCouldNotTakeWaitsAndIsSentOnceAfterItsRestart) {
  const std::string outbox_file = folder.file("data/velt/registry.sqlite");
  std::ostringstream trace;
  std::vector<std::string> told;
  const PostgresTarget target = cluster.target("registry");
  registry::Recorder recorder(
      [target](const registry::Notice&) { return open_postgres_registry(target); }, trace,
      [&told](const std::string& t) { told.push_back(t); });
  recorder.set_outbox([outbox_file](const registry::Notice& n) {
    return open_sqlite_registry(outbox_file, n, std::tm{});
  });

  std::vector<std::pair<std::size_t, int>> events;
  auto dump = [&](int i) {
    events.push_back({static_cast<std::size_t>(i), 8 + i});
    return read_of(image({{0, "11223344"}}, events), "Склад",
                   "2025-03-21 1" + std::to_string(i) + ":00:00");
  };
  ASSERT_TRUE(recorder.handle_read(dump(0)));
  EXPECT_EQ(recorder.waiting(), 0u);

  // The server goes away between two dumps: the second waits in the outbox.
  ASSERT_TRUE(cluster.stop()) << cluster.error();
  EXPECT_FALSE(recorder.handle_read(dump(1)));
  EXPECT_FALSE(recorder.handle_read(dump(2)));
  EXPECT_EQ(recorder.waiting(), 2u);
  EXPECT_EQ(registry::waiting_text(recorder.waiting()),
            "Реестр недоступен: 2 записей ждут отправки");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("Сервер реестра недоступен: ", 0), 0u) << told[0];

  // A reply lost after the server took an entry: the same entry comes again from the outbox.
  ASSERT_TRUE(cluster.start()) << cluster.error();
  {
    auto local = open_sqlite_registry(outbox_file, {}, std::tm{});
    ASSERT_TRUE(local);
    auto waiting = local.value()->queued();
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), 2u);
    auto direct = open();
    ASSERT_TRUE(direct);
    auto first = direct->record_entry(waiting->at(0));
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->earlier);
  }

  // The server answers again: the next dump sends what waited first, in order, once each.
  ASSERT_TRUE(recorder.handle_read(dump(3)));
  EXPECT_EQ(recorder.waiting(), 0u);
  auto store = open();
  ASSERT_TRUE(store);
  auto handles = store->handles();
  ASSERT_TRUE(handles);
  ASSERT_EQ(handles->size(), 1u);
  EXPECT_EQ(handles->at(0).reads, 4u);
  EXPECT_EQ(handles->at(0).journal_records, 4u);
  EXPECT_EQ(handles->at(0).last_read, "2025-03-21 13:00:00");
  EXPECT_EQ(sql("registry", "SELECT COUNT(*) FROM registry_entries").toInt(), 4);
  // In order: each read added the one record that was new at its time.
  EXPECT_EQ(
      sql("registry", "SELECT string_agg(journal_added::text, ',' ORDER BY time) FROM handle_reads")
          .toString(),
      QStringLiteral("1,1,1,1"));
}

// Two programs at once: each records reads of the same handle; then each carries out the same
// revoke job on its own handle. Run as two velt-cli processes against simulated handles.
TEST_F(Postgres, TwoProgramsRecordingAndRevokingAtOnceLoseAndDoubleNothing) {
  testing::Watchdog watchdog{240s};
  const std::string uri = cluster.uri("registry");
  auto device = [](const std::string& text, const std::string& uid, int hour) {
    auto d = std::make_shared<sim::KvLDevice>();
    d->load_memory(image({{0, uid}, {3, "99999999"}}, {{0, hour}}));
    d->set_text(text);
    return d;
  };
  // Two readers of one handle: the same memory, the same name.
  auto one = device("Door 1", "04A1B2C3", 8);
  auto same = device("Door 1", "04A1B2C3", 8);
  auto two = device("Door 2", "04A1B2C3", 9);
  auto a = testing::serve_device(one);
  auto b = testing::serve_device(same);
  auto c = testing::serve_device(two);
  auto both = [&](const std::vector<std::string>& first, const std::vector<std::string>& second) {
    QProcess p1, p2;
    testing::start_cli(p1, first, folder.file("data1"));
    testing::start_cli(p2, second, folder.file("data2"));
    EXPECT_TRUE(p1.waitForFinished(-1));
    EXPECT_TRUE(p2.waitForFinished(-1));
    return std::pair{testing::outcome_of(p1), testing::outcome_of(p2)};
  };
  {
    const auto [o1, o2] =
        both({"kvl", "backup", "--registry", uri, "--port", a.port(), folder.file("a.bin")},
             {"kvl", "backup", "--registry", uri, "--port", b.port(), folder.file("b.bin")});
    ASSERT_EQ(o1.exit_status, 0) << o1.err;
    ASSERT_EQ(o2.exit_status, 0) << o2.err;
    EXPECT_EQ(o1.err.find("еестр"), std::string::npos) << o1.err;
    EXPECT_EQ(o2.err.find("еестр"), std::string::npos) << o2.err;
  }
  // Each computer's backups are listed in its own data folder, where the files are; the
  // shared registry holds none of them.
  for (const char* data : {"data1/velt/backups", "data2/velt/backups"}) {
    const auto kept = testing::kept_backups(folder.file(data));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->size(), 1u) << data;
  }
  EXPECT_EQ(sql("registry", "SELECT COUNT(*) FROM backups").toInt(), 0);
  ASSERT_EQ(testing::run_cli_with(
                {"--registry", uri, "kvl", "backup", "--port", c.port(), folder.file("c.bin")},
                folder.file("data1"))
                .exit_status,
            0);
  auto store = open();
  ASSERT_TRUE(store);
  auto handles = store->handles();
  ASSERT_TRUE(handles);
  ASSERT_EQ(handles->size(), 2u);
  EXPECT_EQ(handles->at(0).shown_name, "Door 1");
  EXPECT_EQ(handles->at(0).reads, 2u);
  EXPECT_EQ(handles->at(0).journal_records, 1u);

  auto job = store->revoke("04a1b2c3", "2025-03-21 11:00:00");
  ASSERT_TRUE(job) << job.error();
  ASSERT_EQ(job->handles.size(), 2u);
  {
    const auto [o1, o2] =
        both({"kvl", "jobs", "--yes", "--json", "--registry", uri, "--port", a.port()},
             {"kvl", "jobs", "--yes", "--json", "--registry", uri, "--port", c.port()});
    ASSERT_EQ(o1.exit_status, 0) << o1.err;
    ASSERT_EQ(o2.exit_status, 0) << o2.err;
  }
  auto jobs = store->jobs(std::string("04a1b2c3"));
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  for (const auto& h : jobs->at(0).handles) {
    EXPECT_EQ(h.status.state, registry::JobState::Done) << h.handle;
  }
  a.inspect([](sim::KvLDevice& d) { EXPECT_EQ(kvl::user_rows(d.memory)[0].uid, ""); });
  c.inspect([](sim::KvLDevice& d) { EXPECT_EQ(kvl::user_rows(d.memory)[0].uid, ""); });
  // Each handle: its reads and the read after the write, no row twice.
  handles = store->handles();
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->at(0).reads, 4u);
  EXPECT_EQ(handles->at(1).reads, 3u);
  EXPECT_EQ(sql("registry",
                "SELECT COUNT(*) FROM (SELECT record, position, handle_id FROM journal GROUP BY "
                "record, position, handle_id HAVING COUNT(*) > 1) d")
                .toInt(),
            0);
  EXPECT_EQ(sql("registry", "SELECT COUNT(*) FROM journal").toInt(), 2);
}

TEST_F(Postgres, RegistryCopyBothWaysComesOutEqual) {
  // A SQLite registry with something in every table.
  const std::string file = folder.file("site/registry.sqlite");
  {
    auto opened = open_sqlite_registry(file, {}, std::tm{});
    ASSERT_TRUE(opened);
    auto& s = *opened.value();
    ASSERT_TRUE(
        s.record_handle_read(read_of(image({{0, "04A1B2C3"}, {2, "0A0B0C0D"}}, {{0, 8}, {1, 9}}),
                                     "Склад", "2025-03-21 10:00:00")));
    ASSERT_TRUE(s.record_handle_read(
        read_of(image({{1, "04A1B2C3"}}, {{0, 7}}), "", "2025-03-21 10:30:00")));
    registry::ReaderWrite w;
    w.port = "COM4";
    w.identification = "KV-R 2.0";
    w.osdp_address = 3;
    w.osdp_baud = "9600";
    w.time = "2025-03-21 11:00:00";
    w.profile = "{\"cells\": [\"ключ\"]}";
    w.confirmed = {0, 2};
    ASSERT_TRUE(s.record_reader_write(w));
    ASSERT_TRUE(s.set_cards({{"04a1b2c3", "Иванов, И. И."}}));
    ASSERT_TRUE(s.revoke("04a1b2c3", "2025-03-21 12:00:00"));
    ASSERT_TRUE(s.record_entry({registry::new_entry_id(), registry::JobDone{1, 1, "t", "b.bin"}}));
    ASSERT_TRUE(s.change_backups([](const std::vector<backups::Entry>&) {
      backups::IndexChange change;
      change.added.push_back({"Склад_COM3_2025-03-21_10-00-00.bin", "Склад", "KV-L 3.1", "COM3",
                              "2025-03-21 10:00:00", 32768, std::string(64, 'a')});
      return Result<backups::IndexChange, std::string>(std::move(change));
    }));
  }
  const std::string uri = cluster.uri("registry");
  const auto there =
      testing::run_cli_with({"registry", "copy", "--from", file, "--to", uri}, folder.file("d"));
  ASSERT_EQ(there.exit_status, 0) << there.err;
  auto sqlite_rows = registry_rows(file);
  auto pg_rows = registry_rows(uri);
  ASSERT_TRUE(sqlite_rows && pg_rows);
  // The index of this computer's backup files stays with them.
  EXPECT_EQ(sqlite_rows->size(), 10u);
  EXPECT_EQ(sqlite_rows->count("backups"), 0u);
  for (const auto& [table, rows] : sqlite_rows.value()) EXPECT_FALSE(rows.empty()) << table;
  EXPECT_EQ(sqlite_rows.value(), pg_rows.value());

  // A copy only goes into an empty registry.
  const auto again =
      testing::run_cli_with({"registry", "copy", "--from", file, "--to", uri}, folder.file("d"));
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("уже есть записи"), std::string::npos) << again.err;

  // The server's registry goes on numbering after the copied rows.
  {
    auto store = open();
    ASSERT_TRUE(store);
    auto read =
        store->record_handle_read(read_of(image({}, {{0, 6}}), "Новая", "2025-03-22 10:00:00"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->new_handle);
  }
  const std::string back = folder.file("back/registry.sqlite");
  const auto home =
      testing::run_cli_with({"registry", "copy", "--from", uri, "--to", back}, folder.file("d"));
  ASSERT_EQ(home.exit_status, 0) << home.err;
  pg_rows = registry_rows(uri);
  auto back_rows = registry_rows(back);
  ASSERT_TRUE(pg_rows && back_rows);
  EXPECT_EQ(pg_rows.value(), back_rows.value());
  EXPECT_EQ(pg_rows->at("handles").size(), 3u);
}

}  // namespace
}  // namespace velt

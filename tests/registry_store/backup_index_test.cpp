// The automatic backups' index in the site registry, with real files in temporary folders: an
// index file taken in once and kept aside, a registry that cannot be used (backups go on into
// the index file, taken in once it can), and the window and a velt-cli run keeping backups at
// the same time without losing an entry.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/kvl_device.hpp"
#include "support/cli_process.hpp"
#include "support/served_device.hpp"
#include "support/temp_folder.hpp"
#include "utils/backups.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/registry/backup_index.hpp"
#include "utils/registry/recorder.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Bytes image_of(Byte seed) {
  Bytes m(4096, 0xFF);
  for (std::size_t i = 0; i < 64; ++i) m[i] = static_cast<Byte>(seed + i);
  return m;
}

std::tm at_minute(int minute) {
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 21;
  t.tm_hour = 14;
  t.tm_min = minute;
  return t;
}

std::vector<std::string> files_of(const std::vector<backups::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.file);
  return out;
}

class RegistryBackups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::core_app(); }

  // A program's registry, as the window and velt-cli bind it (`busy_ms`: how long it waits for
  // another program's write).
  std::unique_ptr<registry::Recorder> program(int busy_ms = kRegistryBusyTimeoutMs) {
    return std::make_unique<registry::Recorder>(
        [this, busy_ms](const registry::Notice& n) {
          return open_sqlite_registry(registry_file, n, at_minute(0), busy_ms);
        },
        trace, [this](const std::string& text) { told.push_back(text); });
  }

  Result<backups::Stored, std::string> keep(registry::Recorder* recorder, Byte seed,
                                            const std::string& name, int minute) {
    auto index = registry::backup_index(backup_folder, recorder);
    return backups::store_backup(backup_folder, *index, image_of(seed),
                                 backups::Source{name, "KV-L v1.3", "COM7"}, at_minute(minute));
  }

  std::vector<backups::Entry> listed(registry::Recorder* recorder) {
    auto index = registry::backup_index(backup_folder, recorder);
    auto loaded = backups::load_backups(backup_folder, *index);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? loaded.value() : std::vector<backups::Entry>{};
  }

  fs::path in_backups(const std::string& name) const {
    return path_from_utf8(backup_folder) / path_from_utf8(name);
  }

  testing::TempFolder folder;
  std::string data = folder.file("data/velt");
  std::string backup_folder = folder.file("data/velt/backups");
  std::string registry_file = folder.file("data/velt/registry.sqlite");
  std::ostringstream trace;
  std::vector<std::string> told;
};

TEST_F(RegistryBackups, AnIndexFileIsTakenInOnceAndKeptAside) {
  // What an earlier version kept: two backups and their index file.
  ASSERT_TRUE(
      backups::store_backup(backup_folder, image_of(1), {"Склад", "KV-L", "COM3"}, at_minute(1)));
  ASSERT_TRUE(
      backups::store_backup(backup_folder, image_of(2), {"Касса", "KV-L", "COM4"}, at_minute(2)));
  const std::string earlier = testing::slurp(in_backups(backups::kIndexFileName));
  const auto before = backups::load_backups(backup_folder);
  ASSERT_TRUE(before && before->size() == 2u);
  const std::string first_image = testing::slurp(in_backups(before->at(0).file));

  auto window = program();
  EXPECT_EQ(listed(window.get()), before.value());
  EXPECT_FALSE(fs::exists(in_backups(backups::kIndexFileName)));
  EXPECT_EQ(testing::slurp(in_backups(registry::kTakenInIndexName)), earlier);
  EXPECT_EQ(testing::slurp(in_backups(before->at(0).file)), first_image);

  // Kept in the registry from now on, and never taken in twice (another program opening it).
  ASSERT_TRUE(keep(window.get(), 3, "Склад", 3));
  EXPECT_FALSE(fs::exists(in_backups(backups::kIndexFileName)));
  auto cli = program();
  const auto three = listed(cli.get());
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.at(2).device_text, "Склад");

  // An index file written while the registry could not be used: only what it adds is taken
  // in, and the first one kept aside stays.
  backups::Entry more = three.at(2);
  more.file = "kept-while-unavailable.bin";
  ASSERT_TRUE(write_file_atomically(path_to_utf8(in_backups(more.file)), ByteView(image_of(4)),
                                    FileAccess::OwnerOnly));
  ASSERT_TRUE(write_file_atomically(path_to_utf8(in_backups(backups::kIndexFileName)),
                                    backups::index_text({three.at(0), more}),
                                    FileAccess::OwnerOnly));
  const auto four = listed(cli.get());
  EXPECT_EQ(files_of(four),
            (std::vector<std::string>{three[0].file, three[1].file, three[2].file, more.file}));
  EXPECT_TRUE(fs::exists(in_backups("index.taken-in_2.json")));
  EXPECT_EQ(testing::slurp(in_backups(registry::kTakenInIndexName)), earlier);
  EXPECT_TRUE(told.empty());
}

TEST_F(RegistryBackups, BackupsGoOnWhileTheRegistryCannotBeUsedAndAreTakenInAfter) {
  auto window = program(50);
  ASSERT_TRUE(keep(window.get(), 1, "Склад", 1));
  ASSERT_FALSE(fs::exists(in_backups(backups::kIndexFileName)));

  {
    // Another program holds the registry: the window that has it open, and a velt-cli run that
    // cannot open it, keep their backups in the index file, and find them there.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock"));
    db.setDatabaseName(QString::fromStdString(registry_file));
    ASSERT_TRUE(db.open());
    QSqlQuery lock(db);
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    auto added = keep(window.get(), 2, "Склад", 2);
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(added->added);
    auto cli = program(50);
    ASSERT_TRUE(keep(cli.get(), 3, "Касса", 3));
    EXPECT_EQ(listed(cli.get()).size(), 2u);
    EXPECT_TRUE(fs::exists(in_backups(backups::kIndexFileName)));
    ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("lock"));
  ASSERT_EQ(told.size(), 2u);  // once for each program
  EXPECT_EQ(told[0].rfind("Реестр устройств недоступен: ", 0), 0u) << told[0];

  // Free again: everything kept, in the order kept, and the index file set aside.
  const auto all = listed(window.get());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].time, "2025-03-21 14:01:00");
  EXPECT_EQ(all[1].time, "2025-03-21 14:02:00");
  EXPECT_EQ(all[2].device_text, "Касса");
  for (const auto& e : all) EXPECT_TRUE(fs::exists(in_backups(e.file))) << e.file;
  EXPECT_FALSE(fs::exists(in_backups(backups::kIndexFileName)));
  EXPECT_EQ(listed(program().get()).size(), 3u);
}

#ifndef _WIN32
TEST_F(RegistryBackups, TheWindowAndAVeltCliBackupAtOnceLoseNoEntry) {
  testing::Watchdog watchdog{150s};
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(image_of(9));
  device->set_text("Kassa");
  auto served = testing::serve_device(device);

  QProcess cli;
  testing::start_cli(cli, {"kvl", "backup", "--port", served.port(), folder.file("k.bin")},
                     folder.file("data"));
  // The window keeps backups of handles of its own for as long as velt-cli runs.
  auto window = program();
  std::set<std::string> kept;
  for (int i = 0; i < 200 && (i < 5 || cli.state() != QProcess::NotRunning); ++i) {
    auto stored = keep(window.get(), static_cast<Byte>(i), "Дверь " + std::to_string(i), i % 60);
    ASSERT_TRUE(stored) << stored.error();
    kept.insert(stored->path);
    cli.waitForFinished(1);
  }
  if (cli.state() != QProcess::NotRunning) {
    ASSERT_TRUE(cli.waitForFinished(60000));
  }
  const auto outcome = testing::outcome_of(cli);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;

  const auto all = listed(window.get());
  ASSERT_EQ(all.size(), kept.size() + 1);
  std::size_t of_cli = 0;
  for (const auto& e : all) {
    EXPECT_TRUE(fs::exists(in_backups(e.file))) << e.file;
    if (e.device_text == "Kassa") {
      ++of_cli;
    } else {
      EXPECT_TRUE(kept.contains(path_to_utf8(in_backups(e.file)))) << e.file;
    }
  }
  EXPECT_EQ(of_cli, 1u);
  // Both kept them in the registry, none in an index file.
  EXPECT_FALSE(fs::exists(in_backups(backups::kIndexFileName)));
  EXPECT_FALSE(fs::exists(in_backups(registry::kTakenInIndexName)));
}
#endif

}  // namespace
}  // namespace velt

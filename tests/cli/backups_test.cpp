// velt-cli's automatic backups, the program run as a process against simulated handles on
// pseudo-terminals: every memory read kept once, `kvl backups`, a restore cut off by a hang-up
// that names its backup and the restore of that backup, and a data folder that cannot be
// written.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/handle_memory.hpp"
#include "sim/kvl_device.hpp"
#include "support/cli_process.hpp"
#include "support/kept_backups.hpp"
#include "support/served_device.hpp"
#include "support/temp_folder.hpp"
#include "utils/backups.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;

using testing::Outcome;

// Settings with a PIN, users and a two-record journal; the rest erased.
Bytes handle_memory(Byte seed = 0) {
  Bytes m(sim::KvLDevice::kMemorySize, 0xFF);
  for (std::size_t i = 0; i < 16; ++i) m[i] = static_cast<Byte>((i + seed) % 4);
  for (std::size_t i = 10; i < 16; ++i) m[i] = static_cast<Byte>(i - 10);
  for (std::size_t i = 16; i < 16 + 16 * 30; ++i) m[i] = static_cast<Byte>(i * 7 + seed);
  for (std::size_t r = 0; r < 2; ++r) {
    const Byte record[16] = {0x09, 0x05, 0x14, 0x21, 0x00, 0x03, 0x25, 0x01, static_cast<Byte>(r),
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(record), std::end(record),
              m.begin() + static_cast<std::ptrdiff_t>(4096 + 16 * r));
  }
  return m;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  ASSERT_TRUE(write_file_atomically(path, ByteView(bytes), FileAccess::Default));
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CliBackups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::core_app(); }

  std::shared_ptr<sim::KvLDevice> handle(const Bytes& memory) {
    auto device = std::make_shared<sim::KvLDevice>();
    device->load_memory(memory);
    device->set_text("Store 2");
    return device;
  }

  // Runs velt-cli to its end with this test's data folder; standard input is closed.
  Outcome run_cli(const std::vector<std::string>& args) {
    return testing::run_cli_with(args, data_home);
  }

  std::vector<backups::Entry> kept() {
    auto loaded = testing::kept_backups(backup_folder);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded.value() : std::vector<backups::Entry>{};
  }

  testing::Watchdog watchdog{150s};
  testing::TempFolder folder;
  std::string data_home = folder.file("data");
  std::string backup_folder = folder.file("data/velt/backups");
};

TEST_F(CliBackups, EveryDumpIsKeptOnceAndListed) {
  const Bytes memory = handle_memory();
  auto device = handle(memory);
  auto served = testing::serve_device(device);
  // Typed as a path, recorded and shown as the port list names it.
  const std::string port = served.port();
  const std::string shown = canonical_port_name(port);

  ASSERT_EQ(run_cli({"kvl", "backup", "--port", port, folder.file("a.bin")}).exit_status, 0);
  const auto journal =
      run_cli({"kvl", "journal", "--json", "--port", port, "--csv", folder.file("j.csv")});
  ASSERT_EQ(journal.exit_status, 0) << journal.err;

  const auto entries = kept();
  ASSERT_EQ(entries.size(), 1u);
  const std::string path = backups::backup_path(backup_folder, entries[0]);
  EXPECT_EQ(testing::slurp(path_from_utf8(path)), std::string(memory.begin(), memory.end()));
  EXPECT_EQ(entries[0].device_text, "Store 2");
  EXPECT_EQ(entries[0].port, shown);
  EXPECT_EQ(nlohmann::json::parse(journal.out_lines().at(0))["backup"], path);

  // --no-backup: a changed handle read without keeping it.
  served.inspect([](sim::KvLDevice& d) { d.memory[20] ^= 0xFF; });
  ASSERT_EQ(
      run_cli({"kvl", "users", "--no-backup", "--port", port, "--export", folder.file("u.velt")})
          .exit_status,
      0);
  EXPECT_EQ(kept().size(), 1u);

  const auto listed = run_cli({"kvl", "backups", "--json"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  ASSERT_EQ(listed.out_lines().size(), 1u);
  const auto j = nlohmann::json::parse(listed.out_lines()[0]);
  EXPECT_EQ(j["file"], path);
  EXPECT_EQ(j["device_text"], "Store 2");
  EXPECT_EQ(j["port"], shown);
  EXPECT_EQ(j["size"], 32768);
  EXPECT_EQ(j["sha256"], backups::sha256_hex(memory));

  const auto by_device = run_cli({"kvl", "backups", "--device", "Store 2"});
  ASSERT_EQ(by_device.out_lines().size(), 1u);
  EXPECT_EQ(by_device.out_lines()[0],
            entries[0].time + "  Store 2  " + shown + "  32768 байт  " + path);
  for (const std::string& spelling : {port, shown}) {
    EXPECT_EQ(run_cli({"kvl", "backups", "--port", spelling}).out_lines().size(), 1u) << spelling;
  }
  const auto other = run_cli({"kvl", "backups", "--port", "COM9"});
  EXPECT_EQ(other.exit_status, 0);
  EXPECT_TRUE(other.out.empty());
  EXPECT_NE(other.err.find("резервных копий нет"), std::string::npos) << other.err;
}

TEST_F(CliBackups, ARestoreCutOffNamesTheBackupThatPutsTheHandleBack) {
  const Bytes memory = handle_memory();
  // The line goes dead at the restore's sixth write, unanswered (each block is written once,
  // whatever the timing).
  auto device = handle(memory);
  auto served = testing::serve_device(
      device,
      {.aimed = sim::AimedFault{.prefix = {kvl::KVL_WRITE_MEMORY}, .nth = 6, .hang_up = true}});
  const Bytes other = handle_memory(3);
  const std::string other_file = folder.file("other.bin");
  write_bytes(other_file, other);

  const auto cut = run_cli({"kvl", "restore", "--yes", "--port", served.port(), other_file});
  EXPECT_EQ(cut.exit_status, 1);
  const auto entries = kept();
  ASSERT_EQ(entries.size(), 1u);
  // What a restore can overwrite: the settings and the users, 0x0000-0x0FFF.
  EXPECT_EQ(entries[0].size, 4096u);
  const std::string backup = backups::backup_path(backup_folder, entries[0]);
  EXPECT_NE(cut.out.find(cli::partly_written_text(canonical_port_name(served.port()), backup)),
            std::string::npos)
      << cut.out;
  EXPECT_NE(cut.out.find(backups::backup_named_text(backup)), std::string::npos);
  served.host->stop();
  Bytes written;
  served.inspect([&](sim::KvLDevice& d) { written = d.memory; });
  ASSERT_NE(written, memory) << "the cut-off restore changed nothing";

  // The handle on a new line: the backup named by its file name alone puts it back.
  auto again = testing::serve_device(device);
  const auto restored =
      run_cli({"kvl", "restore", "--yes", "--port", again.port(), entries[0].file});
  EXPECT_EQ(restored.exit_status, 0) << restored.out << restored.err;
  again.inspect([&](sim::KvLDevice& d) { EXPECT_EQ(d.memory, memory); });
}

// A backup of one handle restored onto another (its own bytes 8-9 and its text record differ):
// after the usual question, one more that says so; only "да" or --yes writes.
TEST_F(CliBackups, ARestoreOfAnotherHandlesBackupSaysSo) {
  Bytes memory_x = handle_memory(1);
  memory_x[8] = 0x10;
  Bytes memory_y = handle_memory(2);
  memory_y[8] = 0x20;
  std::string backup;
  {
    auto x = testing::serve_device(handle(memory_x));
    x.inspect([](sim::KvLDevice& d) { d.set_text("Store X"); });
    ASSERT_EQ(run_cli({"kvl", "backup", "--port", x.port(), folder.file("x.bin")}).exit_status, 0);
    ASSERT_EQ(kept().size(), 1u);
    backup = kept()[0].file;
  }
  auto y = testing::serve_device(handle(memory_y));
  const auto writes = [&] {
    std::size_t n = 0;
    y.inspect([&](sim::KvLDevice& d) {
      for (const Bytes& r : d.requests) n += r[0] == 0x02 ? 1 : 0;
    });
    return n;
  };

  // Yes to the first question, no answer to the second.
  const auto refused =
      testing::run_cli_with({"kvl", "restore", "--port", y.port(), backup}, data_home, "да\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(
      refused.err.find("Ручка на " + canonical_port_name(y.port()) + " не та, копия которой в "),
      std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("другой текст ручки («Store 2»)"), std::string::npos) << refused.err;
  EXPECT_NE(refused.out.find("отменено, ничего не записано"), std::string::npos) << refused.out;
  EXPECT_EQ(writes(), 0u);

  const auto yes = run_cli({"kvl", "restore", "--yes", "--port", y.port(), backup});
  EXPECT_EQ(yes.exit_status, 0) << yes.out << yes.err;
  EXPECT_EQ(yes.err.find("не та"), std::string::npos) << yes.err;
  y.inspect([&](sim::KvLDevice& d) {
    EXPECT_TRUE(std::equal(memory_x.begin() + 10, memory_x.begin() + 4096, d.memory.begin() + 10));
    EXPECT_EQ(d.memory[8], 0x20);
  });
}

TEST_F(CliBackups, AnUnwritableDataFolderWarnsOnceAndTheBackupsStillSucceed) {
  // A file stands where the data folder would be.
  write_bytes(data_home, Bytes{1});
  auto first = testing::serve_device(handle(handle_memory()));
  auto second = testing::serve_device(handle(handle_memory(1)));

  const auto o = run_cli({"kvl", "backup", "--port", first.port(), "--port", second.port(),
                          folder.file("b_{port}.bin")});

  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(o.out_lines().size(), 2u);
  EXPECT_EQ(count(o.err, "velt-cli: " + backups::backup_failed_text("")), 1u) << o.err;
}

}  // namespace
}  // namespace velt

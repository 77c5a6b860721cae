// velt-cli run as a process against simulated devices served on pseudo-terminals: the program
// reaches them through its real Qt serial backend, with the devices' real reply delays.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/file_checks.hpp"
#include "cli/handle_memory.hpp"
#include "cli/interrupt.hpp"
#include "sim/kvl_device.hpp"
#include "sim/kvr_device.hpp"
#include "support/block_reads.hpp"
#include "support/cli_process.hpp"
#include "support/kept_backups.hpp"
#include "support/served_device.hpp"
#include "support/temp_folder.hpp"
#include "utils/backups.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/settings.hpp"
#include "utils/kv_r/cells/profile.hpp"
#include "utils/kv_r/cells/transfer.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;
using IdKind = kvr::IdentifierType::Kind;

using testing::Outcome;
using testing::run_cli_with;

// Runs velt-cli and interrupts it (SIGINT) once its standard error shows each of `cues` in
// turn: the interrupt is sent when the program has said it reached that point.
Outcome run_interrupted_with(const std::vector<std::string>& args,
                             const std::vector<std::string>& cues, const std::string& data_home) {
  // The program runs with this test's data folder, and its standard error is collected across all
  // cues, so each cue is looked for only from where the one before it was found.
  QProcess process;
  testing::start_cli(process, args, data_home);
  // With standard input closed, any question the program asks reads end of input instead of
  // waiting for an answer.
  process.closeWriteChannel();
  std::string err;
  std::size_t from = 0;
  for (const auto& cue : cues) {
    // Each wait is bounded to one second, and the loop also ends when the process is no longer
    // running, so a program that exits without ever showing the cue cannot hold the loop. Only
    // standard error is read here; standard output stays in the process for outcome_of.
    while (err.find(cue, from) == std::string::npos && process.state() == QProcess::Running) {
      process.waitForReadyRead(1000);
      err += process.readAllStandardError().toStdString();
    }
    // If the process ended before showing the cue, this expectation fails with everything
    // collected so far, but the interrupt below is still sent.
    EXPECT_NE(err.find(cue, from), std::string::npos) << "never showed: " << cue << "\n" << err;
    // The next cue must appear at or after this position. With the cues {"KV-L: запись",
    // "прерывание отложено"}, the second interrupt goes out only once the deferral message follows
    // the first cue.
    from = err.find(cue, from);
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
  }
  // This wait has no time limit of its own. One SIGINT has been sent per cue, so two cues mean two
  // interrupts.
  EXPECT_TRUE(process.waitForFinished(-1));
  // The standard error collected here is passed on, because readAllStandardError removed it from
  // the process's buffer.
  return testing::outcome_of(process, err);
}

// Counts the requests whose first byte is 0x02, which these tests treat as memory writes. The
// import test below reads the same byte as the start of a write header.
std::size_t writes_in(const sim::KvLDevice& d) {
  return static_cast<std::size_t>(std::count_if(d.requests.begin(), d.requests.end(),
                                                [](const Bytes& r) { return r[0] == 0x02; }));
}

// The stream is a temporary that is closed at the end of the statement, so the file is complete
// before the next line runs. A failure to open it is not reported.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

Bytes read_bytes(const std::string& path) {
  const std::string s = testing::slurp(path);
  return Bytes(s.begin(), s.end());
}

// Settings, PINs and UIDs in the user table, and a journal of five records: the dump stops at
// the first erased journal block, everything after it reads 0xFF.
Bytes handle_memory() {
  // The image starts fully erased (0xFF). Only the ranges below are filled in, so everything from
  // the first erased journal block onward stays 0xFF.
  Bytes m(sim::KvLDevice::kMemorySize, 0xFF);
  // Bytes 0-15 first cycle through 0,1,2,3; the next line then overwrites bytes 10-15.
  for (std::size_t i = 0; i < 16; ++i) m[i] = static_cast<Byte>(i % 4);
  // Bytes 10-15 become 0,1,2,3,4,5. Bytes 8-9 keep 0 and 1 from the line above.
  for (std::size_t i = 10; i < 16; ++i) m[i] = static_cast<Byte>(i - 10);
  // There are 40 rows of 16 bytes, from 0x0010 to 0x028F. Each row has 10 bytes of row*3+b
  // followed by 6 digits. Row 2, for example, gets 6,7,...,15, then 2,3,4,5,6,7.
  for (std::size_t row = 0; row < 40; ++row) {
    const std::size_t at = 16 + 16 * row;
    for (std::size_t b = 0; b < 10; ++b) m[at + b] = static_cast<Byte>(row * 3 + b);
    for (std::size_t d = 0; d < 6; ++d) m[at + 10 + d] = static_cast<Byte>((row + d) % 10);
  }
  // Five records occupy 0x1000-0x104F. With 64-byte blocks (32768 bytes over 512 blocks), they
  // fill blocks 64 and 65, and block 66 at 0x1080 is the first erased one. That is why the backup
  // reads 67 of 512 blocks.
  for (std::size_t r = 0; r < 5; ++r) {
    const std::size_t at = 4096 + 16 * r;
    // Byte 8 of each record is its index, so no two records are alike. The last seven bytes stay
    // 0xFF.
    const Byte record[16] = {0x09, 0x05, 0x14, 0x21, 0x00, 0x03, 0x25, 0x01, static_cast<Byte>(r),
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(record), std::end(record), m.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return m;
}

// This is a 125 kHz cell with a 26-bit output and a name.
kvr::WriteCellData khz_cell(const char* name) {
  kvr::WriteCellData c;
  c.identifier_type = {IdKind::Khz125};
  c.specific = kvr::Khz125Data{};
  c.output_length_bits = 26;
  c.name = name;
  return c;
}

// This is a DESFire cell with a 34-bit output. The AID is given as hex text, so "A1B2C3" is three
// bytes.
kvr::WriteCellData desfire_cell(std::string aid) {
  kvr::WriteCellData c;
  c.identifier_type = {IdKind::MifareDesfire};
  kvr::MifareDesfireData d;
  d.aid = std::move(aid);
  c.specific = d;
  c.output_length_bits = 34;
  return c;
}

// The profile uses two 125 kHz cells with a DESFire cell between them.
std::vector<kvr::WriteCellData> three_cells() {
  std::vector<kvr::WriteCellData> cells = {khz_cell("Вход"), desfire_cell("A1B2C3"),
                                           khz_cell("Склад")};
  // After numbering, end_valid_cells is set on the last cell only. The next line clears it on the
  // first two explicitly, so the flag sits on exactly one cell whatever number_cells left there.
  kvr::number_cells(cells);
  cells.back().end_valid_cells = true;
  cells[0].end_valid_cells = cells[1].end_valid_cells = false;
  return cells;
}

// The payloads the reader should hold after the cells were saved.
std::vector<Bytes> payloads(const std::vector<kvr::WriteCellData>& cells) {
  // encode_cells writes its diagnostics to a stream; here they are discarded.
  std::ostringstream ignored;
  auto encoded = kvr::encode_cells(cells, ignored);
  EXPECT_TRUE(encoded);
  std::vector<Bytes> out;
  // Payloads are kept in cell order, which the apply tests compare slot by slot.
  for (const auto& e : encoded.value()) out.push_back(e.payload);
  return out;
}

class CliProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::core_app(); }

  // A single helper serves either device type through testing::serve_device.
  template <class D>
  sim::Served<D> serve(std::shared_ptr<D> device, sim::HostOptions options = {}) {
    return testing::serve_device(std::move(device), std::move(options));
  }

  // Every slot is filled with {0xEE, 0xEE}. A slot that apply neither overwrites nor empties
  // therefore still shows this value.
  sim::Served<sim::KvRDevice> reader_with_old_cells() {
    auto device = std::make_shared<sim::KvRDevice>();
    for (auto& slot : device->cells) slot = Bytes{0xEE, 0xEE};
    return serve(device);
  }

  // velt-cli with this test's own data folder, so that its backups stay in the test.
  Outcome run_cli(const std::vector<std::string>& args, const std::string& input = "") {
    return run_cli_with(args, data_home, input);
  }
  Outcome run_interrupted(const std::vector<std::string>& args,
                          const std::vector<std::string>& cues) {
    return run_interrupted_with(args, cues, data_home);
  }

  testing::Watchdog watchdog{120s};
  testing::TempFolder folder;
  // The data folder is inside the temporary folder, so the backups velt-cli keeps live in it and
  // disappear with it.
  std::string data_home = folder.file("data");
  // This is where testing::kept_backups looks for the backups kept under data_home.
  std::string backup_folder = folder.file("data/velt/backups");
};

// The file must equal the whole image even though only 67 blocks are read. The rest of
// handle_memory is 0xFF, which is what the unread part is reported as.
TEST_F(CliProcess, BackupEqualsTheSimulatedMemory) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(handle_memory());
  auto handle = serve(device);
  const std::string file = folder.file("backup.bin");

  const auto o = run_cli({"kvl", "backup", "--port", handle.port(), file});

  ASSERT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(read_bytes(file), handle_memory());
  // The journal ends early: the progress says the rest is empty instead of jumping to 512.
  EXPECT_NE(o.err.find(canonical_port_name(handle.port()) +
                       ", KV-L: чтение 100%: прочитано блоков: 67 из 512, остальная память "
                       "пуста (журнал кончился)\n"),
            std::string::npos)
      << o.err;
  // No progress line may reach block 512, because the read ends at block 66.
  EXPECT_EQ(o.err.find("(блок 512 из 512)"), std::string::npos) << o.err;
}

// XOR with 0x5A changes every byte, the journal part too. So any byte the restore writes differs
// from before, and any byte it skips still equals before.
TEST_F(CliProcess, RestoreChangesExactlyTheSettingsPinAndUsers) {
  const Bytes before = handle_memory();
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(before);
  auto handle = serve(device);
  // Every byte of the image differs from the handle's, the journal part too.
  Bytes edited = before;
  for (auto& b : edited) b = static_cast<Byte>(b ^ 0x5A);
  const std::string file = folder.file("edited.bin");
  write_file(file, std::string(edited.begin(), edited.end()));

  const auto o = run_cli({"kvl", "restore", "--yes", "--port", handle.port(), file});

  ASSERT_EQ(o.exit_status, 0) << o.err;
  handle.inspect([&](sim::KvLDevice& d) {
    for (std::size_t i = 0; i < d.memory.size(); ++i) {
      // The restore writes bytes 0-7 and 10-0x0FFF. Bytes 8-9 and everything from 0x1000 on (the
      // journal) must keep the handle's own values.
      const bool written = i < 8 || (i >= 10 && i < 4096);
      ASSERT_EQ(d.memory[i], written ? edited[i] : before[i]) << "byte " << i;
    }
  });
}

// The handle answers writes but keeps none of them, so the read-back after the restore finds the
// old bytes.
TEST_F(CliProcess, AHandleThatDoesNotKeepTheWritesFailsTheRestore) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(handle_memory());
  device->ignores_writes = true;
  auto handle = serve(device);
  Bytes edited = handle_memory();
  // Only byte 20 differs, which is why the message names one byte at 0x0014 and
  // mismatched_addresses is [20].
  edited[20] ^= 0xFF;
  const std::string file = folder.file("edited.bin");
  write_file(file, std::string(edited.begin(), edited.end()));

  const auto o = run_cli({"kvl", "restore", "--yes", "--json", "--port", handle.port(), file});

  EXPECT_EQ(o.exit_status, 1);
  const auto result = nlohmann::json::parse(o.out_lines().at(0));
  EXPECT_EQ(result["ok"], false);
  // The memory read before the write is kept, and the message says how to put it back.
  const auto kept = testing::kept_backups(backup_folder);
  // Exactly one backup is kept: the memory read before the failed write.
  ASSERT_TRUE(kept && kept->size() == 1);
  const std::string backup = backups::backup_path(backup_folder, kept->front());
  EXPECT_EQ(result["message"],
            "Данные в ручке не совпадают с записанными (байтов: 1, первый по адресу 0x0014). " +
                cli::partly_written_text(canonical_port_name(handle.port()), backup));
  EXPECT_EQ(result["backup"], backup);
  EXPECT_EQ(result["mismatched_addresses"], nlohmann::json::array({20}));
}

// The first run has a full-size image but no --yes, and standard input is empty, so the question
// gets no answer. The second run has --yes but an image of only 4096 bytes.
TEST_F(CliProcess, RestoreWithoutConfirmationSendsNothing) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(handle_memory());
  auto handle = serve(device);
  const std::string file = folder.file("edited.bin");
  write_file(file, std::string(32768, '\x01'));
  const std::string short_file = folder.file("short.bin");
  write_file(short_file, std::string(4096, '\x01'));

  const auto unconfirmed = run_cli({"kvl", "restore", "--port", handle.port(), file});
  const auto wrong_size = run_cli({"kvl", "restore", "--yes", "--port", handle.port(), short_file});

  // Both refusals exit with status 1, not 2; they are not usage errors.
  EXPECT_EQ(unconfirmed.exit_status, 1);
  EXPECT_EQ(wrong_size.exit_status, 1);
  EXPECT_NE(wrong_size.err.find("должен содержать 32768 байт"), std::string::npos);
  handle.inspect([&](sim::KvLDevice& d) {
    EXPECT_EQ(d.memory, handle_memory());
    // Neither run opened the port: the question and the file check come first.
    EXPECT_TRUE(d.requests.empty());
  });
}

// The reader starts with every slot holding old bytes. After apply, the three profile cells must
// fill slots 0-2 and every other slot must be empty.
TEST_F(CliProcess, ApplyLeavesExactlyTheProfilesCells) {
  auto reader = reader_with_old_cells();
  const auto cells = three_cells();
  const std::string profile = folder.file("profile.json");
  write_file(profile, kvr::all_cells_document(cells));

  const auto o = run_cli({"kvr", "apply", "--yes", "--json", "--port", reader.port(), profile});

  ASSERT_EQ(o.exit_status, 0) << o.err;
  const auto expected = payloads(cells);
  reader.inspect([&](sim::KvRDevice& d) {
    for (std::size_t slot = 0; slot < d.cells.size(); ++slot) {
      if (slot < expected.size()) {
        ASSERT_TRUE(d.cells[slot]) << "slot " << slot;
        EXPECT_EQ(*d.cells[slot], expected[slot]) << "slot " << slot;
      } else {
        EXPECT_FALSE(d.cells[slot]) << "slot " << slot;
      }
    }
  });
  const auto result = nlohmann::json::parse(o.out_lines().at(0));
  EXPECT_EQ(result["port"], canonical_port_name(reader.port()));
  EXPECT_EQ(result["ok"], true);
  // Cells are numbered from 1, so slots 0-2 are reported as 1, 2 and 3.
  EXPECT_EQ(result["confirmed"], nlohmann::json::array({1, 2, 3}));
  EXPECT_EQ(result["unconfirmed"], nlohmann::json::array());
}

TEST_F(CliProcess, AProfileWithAnInvalidCellSendsNothing) {
  auto reader = reader_with_old_cells();
  auto cells = three_cells();
  // The invalid cell replaces cells[1], which the messages call cell 2.
  cells[1] = desfire_cell("A1B2");  // an AID of two bytes
  // desfire_cell sets no cell number, so the list is numbered again after the replacement.
  kvr::number_cells(cells);
  const std::string profile = folder.file("bad.json");
  write_file(profile, kvr::all_cells_document(cells));

  const auto o = run_cli({"kvr", "apply", "--yes", "--port", reader.port(), profile});

  EXPECT_EQ(o.exit_status, 1);
  EXPECT_NE(o.err.find("AID должен быть 3 байта для ячейки 2"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Ошибка сохранения ячейки 2: Неверный AID"), std::string::npos) << o.err;
  reader.inspect([&](sim::KvRDevice& d) {
    // No request reaches the reader and every slot keeps {0xEE, 0xEE}, so the profile was checked
    // in full before the port was used.
    EXPECT_TRUE(d.requests.empty());
    for (const auto& slot : d.cells) EXPECT_EQ(slot, (Bytes{0xEE, 0xEE}));
  });
}

TEST_F(CliProcess, ACellTheReaderNeverConfirmsFailsTheRun) {
  auto device = std::make_shared<sim::KvRDevice>();
  // Slot 1 is the second slot, which holds cell 2. That is why only cell 2 shows up as unconfirmed
  // while 1 and 3 are confirmed.
  device->fail_status_for_slot = 1;
  auto reader = serve(device);
  const std::string profile = folder.file("profile.json");
  write_file(profile, kvr::all_cells_document(three_cells()));

  const auto o = run_cli({"kvr", "apply", "--yes", "--json", "--port", reader.port(), profile});

  EXPECT_EQ(o.exit_status, 1);
  const auto result = nlohmann::json::parse(o.out_lines().at(0));
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["confirmed"], nlohmann::json::array({1, 3}));
  EXPECT_EQ(result["unconfirmed"], nlohmann::json::array({2}));
  EXPECT_EQ(result["message"],
            "Считыватель хранит не то, что сохранялось: ячейка 2 не подтверждена");
}

TEST_F(CliProcess, ADeadPortAmongThreeFailsOnlyItself) {
  auto first = reader_with_old_cells();
  sim::HostOptions silent;
  silent.faults.silent = true;
  // The silent port gets a fresh reader that never replies.
  auto dead = serve(std::make_shared<sim::KvRDevice>(), silent);
  auto third = reader_with_old_cells();
  const auto cells = three_cells();
  const std::string profile = folder.file("profile.json");
  write_file(profile, kvr::all_cells_document(cells));

  // The three ports are handled in the order given. The dead one in the middle fails alone, and
  // the whole run exits 1.
  const auto o = run_cli({"kvr", "apply", "--yes", "--json", "--port", first.port(), "--port",
                          dead.port(), "--port", third.port(), profile});

  EXPECT_EQ(o.exit_status, 1);
  const auto lines = o.out_lines();
  ASSERT_EQ(lines.size(), 3u) << o.out;
  std::vector<std::pair<std::string, bool>> results;
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line);
    results.emplace_back(j["port"].get<std::string>(), j["ok"].get<bool>());
  }
  // One JSON line per port, in the order of the --port options, with each port in its canonical
  // spelling.
  EXPECT_EQ(results,
            (std::vector<std::pair<std::string, bool>>{{canonical_port_name(first.port()), true},
                                                       {canonical_port_name(dead.port()), false},
                                                       {canonical_port_name(third.port()), true}}));
  const auto expected = payloads(cells);
  // Both live readers hold all three payloads, so the dead port stopped neither of them.
  for (auto* served : {&first, &third}) {
    served->inspect([&](sim::KvRDevice& d) {
      for (std::size_t slot = 0; slot < expected.size(); ++slot) {
        EXPECT_EQ(d.cells[slot], std::optional<Bytes>(expected[slot]));
      }
    });
  }
}

// A handle and a reader are served together so that one run of "ports" can list both.
TEST_F(CliProcess, JsonResultsOfEveryCommandParse) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(handle_memory());
  auto handle = serve(device);
  auto reader = reader_with_old_cells();
  const std::string csv = folder.file("journal.csv");

  const std::vector<std::vector<std::string>> runs = {
      {"ports", "--json", "--port", handle.port(), "--port", reader.port()},
      {"kvl", "journal", "--json", "--port", handle.port(), "--csv", csv},
      {"kvl", "clock", "--json", "--port", handle.port()},
      {"kvr", "status", "--json", "--port", reader.port()},
      {"kvr", "osdp", "--json", "--port", reader.port()},
      {"kvr", "card", "--json", "--port", reader.port()},
  };
  for (const auto& args : runs) {
    const auto o = run_cli(args);
    EXPECT_EQ(o.exit_status, 0) << args[1] << ": " << o.err;
    ASSERT_FALSE(o.out_lines().empty()) << args[1];
    for (const auto& line : o.out_lines()) {
      // Parsing without exceptions returns a discarded value on bad input, so a broken line fails
      // the assertion and is shown instead of ending the test.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      EXPECT_TRUE(j.contains("port") && j.contains("ok") && j.contains("message")) << line;
    }
  }
  // The CSV's first 16 characters are its header line, the line end included.
  EXPECT_EQ(testing::slurp(csv).substr(0, 16), "Timestamp, Data\n");
}

// Usage errors must exit 2 with a "velt-cli: " message on standard error. Help must exit 0 and
// print the usage text on standard output.
TEST_F(CliProcess, UsageErrorsExitTwoAndHelpExitsZero) {
  struct Case {
    std::vector<std::string> args;
    int exit_status;
  };
  const std::vector<Case> cases = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"kvl"}, 2},
      {{"kvl", "backup", "out.bin"}, 2},
      {{"kvl", "backup", "--port", "a", "--all", "out.bin"}, 2},
      {{"kvl", "backup", "--port", "a", "--port", "b", "out.bin"}, 2},
      {{"kvl", "users", "--port", "a"}, 2},
      {{"kvl", "users", "--port", "a", "--export", "x", "--import", "y"}, 2},
      {{"kvl", "text", "--port", "a", std::string(65, 'x')}, 2},
      {{"kvr", "osdp", "--port", "a", "--baud", "12345", "--khz125", "off"}, 2},
      {{"kvr", "osdp", "--port", "a", "--secure", "on", "--khz125", "off"}, 2},
      {{"kvr", "osdp", "--port", "a", "--address", "7"}, 2},
      {{"kvr", "apply", "--port", "a"}, 2},
      {{"kvl", "backup", "--port", "", "out.bin"}, 2},
      {{"kvl", "backup", "--port", "ttyS9", "--port", "/dev/ttyS9", "out.bin"}, 2},
      {{"kvl", "backup", "--port", "a", "b", "out.bin"}, 2},
      {{"kvr", "osdp", "--port", "a", "--secure", "ON", "--khz125", "Off"}, 2},
      {{"--help"}, 0},
      {{"kvl", "--help"}, 0},
      {{"kvl", "restore", "--help"}, 0},
      {{"kvl", "backups", "--port", "a", "--device", "b"}, 2},
      {{"kvl", "backups", "--port", "a", "--port", "b"}, 2},
      {{"kvl", "backups", "--help"}, 0},
      {{"kvr", "osdp", "--help"}, 0},
      {{"ports", "--help"}, 0},
  };
  // The arguments are joined into one line, so a failure shows which case it was.
  for (const auto& c : cases) {
    const auto o = run_cli(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(o.exit_status, c.exit_status) << shown << "\n" << o.err;
    if (c.exit_status == 2) {
      EXPECT_NE(o.err.find("velt-cli: "), std::string::npos) << shown;
    } else {
      EXPECT_NE(o.out.find("Использование: velt-cli"), std::string::npos) << shown;
    }
  }
}

// The cases run in order against one handle, so each case sees the memory the cases before it
// left.
TEST_F(CliProcess, ImportsWriteOnlyTheBlocksThatDiffer) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(handle_memory());
  auto handle = serve(device);
  // The settings file is taken from the image, and flipping the low bit of its byte 3 changes
  // handle byte 3.
  Bytes settings = kvl::settings_file(handle_memory());
  settings[3] ^= 0x01;
  Bytes users = kvl::users_file(handle_memory());
  // The users file starts at memory address 0x0010, so index 0x70-16+5 is address 0x0075, inside
  // the 0x30-byte block at 0x0070.
  users[0x70 - 16 + 5] ^= 0x01;  // one byte of the user block at 0x0070
  const std::string settings_path = folder.file("settings.bin");
  const std::string users_path = folder.file("users.bin");
  const std::string own_image = folder.file("own.bin");
  write_file(settings_path, std::string(settings.begin(), settings.end()));
  write_file(users_path, std::string(users.begin(), users.end()));
  // What the handle holds after the two imports.
  Bytes expected = handle_memory();
  expected[3] ^= 0x01;
  expected[0x70 + 5] ^= 0x01;
  // The image written here is what the handle holds after the two imports, so restoring it must
  // write nothing.
  write_file(own_image, std::string(expected.begin(), expected.end()));

  struct Case {
    std::vector<std::string> args;
    std::vector<Bytes> write_headers;
  };
  const std::vector<Case> cases = {
      {{"kvl", "settings", "--import", settings_path}, {{0x02, 0x00, 0x00, 0x08}}},
      {{"kvl", "users", "--import", users_path}, {{0x02, 0x00, 0x70, 0x30}}},
      // The same again, and the handle's own image: nothing differs, nothing is written.
      {{"kvl", "settings", "--import", settings_path}, {}},
      {{"kvl", "restore", own_image}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    // Requests are cleared before each case, so only this case's writes and reads are counted.
    handle.inspect([](sim::KvLDevice& d) { d.requests.clear(); });
    auto args = c.args;
    // The fixed options go after the file and end with --port, whose value is appended next;
    // options may follow the positional file.
    for (const char* extra : {"--yes", "--json", "--trace", "--port"}) args.emplace_back(extra);
    args.push_back(handle.port());

    const auto o = run_cli(args);

    ASSERT_EQ(o.exit_status, 0) << o.err;
    const auto result = nlohmann::json::parse(o.out_lines().at(0));
    // The reported number of writes must equal the number of 0x02 headers the handle received.
    EXPECT_EQ(result["writes"], c.write_headers.size());
    if (c.write_headers.empty()) {
      EXPECT_EQ(result["message"],
                "в ручке уже те же данные, что в " + c.args.back() + ": ничего не записано");
    }
    handle.inspect([&](sim::KvLDevice& d) {
      std::vector<Bytes> headers;
      std::size_t reads = 0;
      for (const auto& r : d.requests) {
        // A header is the command byte, the two address bytes and a length. For example,
        // {0x02,0x00,0x70,0x30} writes 48 bytes at 0x0070.
        if (r[0] == 0x02) headers.emplace_back(r.begin(), r.begin() + 4);
        if (r[0] == 0x03) {
          ++reads;
          // The address is r[1]*256+r[2], and every read must stay below 0x1000.
          EXPECT_LT(r[1] * 256 + r[2], 0x1000) << "the journal is not read";
        }
      }
      EXPECT_EQ(headers, c.write_headers);
      // The region, and after a write its read-back; one block of each once more (on a clean
      // line; what a loaded machine asks again is traced).
      EXPECT_TRUE(testing::reads_accounted_for(reads, c.write_headers.empty() ? 65u : 130u, o.err));
    });
  }
  // After all four cases, the memory equals the image with bytes 3 and 0x75 flipped.
  handle.inspect([&](sim::KvLDevice& d) { EXPECT_EQ(d.memory, expected); });
}

TEST_F(CliProcess, UnwritableOutputIsFoundBeforeAnyPortOpens) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(handle_memory());
  auto handle = serve(device);
  const std::string missing = folder.file("missing");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // folder.file("") names the temporary folder itself, so writing there hits a folder rather than
  // a file.
  const std::vector<Case> cases = {
      {{"kvl", "backup", "--port", handle.port(), folder.file("")},
       "не удалось записать файл " + folder.file("") + ": это папка"},
      {{"kvl", "journal", "--port", handle.port(), "--csv", missing + "/j.csv"},
       "не удалось записать файл " + missing + "/j.csv: нет папки " + missing},
      {{"kvl", "users", "--port", handle.port(), "--export", folder.file("a/b/u.bin")},
       "не удалось записать файл " + folder.file("a/b/u.bin") + ": нет папки " +
           folder.file("a/b")},
  };
  for (const auto& c : cases) {
    const auto o = run_cli(c.args);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.err, "velt-cli: " + c.message + "\n");
  }
  // Across all three cases no request reached the handle: each output path was checked before the
  // port opened.
  handle.inspect([](sim::KvLDevice& d) { EXPECT_TRUE(d.requests.empty()); });
}

TEST_F(CliProcess, UnreadableInputNamesTheReason) {
  const std::string big = folder.file("big.json");
  // The profile is one byte over kMaxProfileSize; the message states the limit as 1048576 bytes.
  write_file(big, std::string(kvr::kMaxProfileSize + 1, ' '));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Port "P" is never opened in these cases. Each one fails while reading its file, with exit 1
  // and exactly one line on standard error.
  const std::vector<Case> cases = {
      {{"kvl", "restore", "--yes", "--port", "P", folder.file("none.bin")},
       "не удалось прочитать файл " + folder.file("none.bin") + ": нет такого файла"},
      {{"kvl", "users", "--yes", "--port", "P", "--import", folder.file("")},
       "не удалось прочитать файл " + folder.file("") + ": это папка"},
      {{"kvr", "apply", "--yes", "--port", "P", big},
       "не удалось прочитать профиль " + big + ": файл больше 1048576 байт"},
  };
  for (const auto& c : cases) {
    const auto o = run_cli(c.args);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.err, "velt-cli: " + c.message + "\n");
  }
  // Cell indices in the messages are zero-based and are shown one higher, so "cell 1" becomes
  // "ячейка 2".
  EXPECT_EQ(cli::profile_error_text("cell 1: \"aid\": expected a string"),
            "ячейка 2: поле \"aid\": нужна строка");
  EXPECT_EQ(cli::profile_error_text("missing \"cell_number\""), "нет поля \"cell_number\"");
}

TEST_F(CliProcess, ArgumentsAsPeopleTypeThem) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(handle_memory());
  // The identification ends in CR LF, which the ports line must not show.
  device->identification = "KV-L v1.3\r\n";
  auto handle = serve(device);
  const std::string file = folder.file("b.bin");

  // An option after the file; a text that starts with "-" after "--".
  const auto backup = run_cli({"kvl", "backup", "--port", handle.port(), file, "--json"});
  // After "--", "-минус" is taken as the text and not as an option.
  const auto text = run_cli({"kvl", "text", "--port", handle.port(), "--", "-минус"});
  const auto ports = run_cli({"ports", "--port", handle.port()});
  const auto version = run_cli({"--version"});

  EXPECT_EQ(backup.exit_status, 0) << backup.err;
  EXPECT_EQ(read_bytes(file), handle_memory());
  EXPECT_EQ(text.exit_status, 0) << text.err;
  handle.inspect([](sim::KvLDevice& d) {
    const std::string minus = "-минус";
    // Only the first minus.size() bytes of the stored text are compared; what follows them is not
    // checked.
    EXPECT_EQ(
        std::string(d.text.begin(), d.text.begin() + static_cast<std::ptrdiff_t>(minus.size())),
        minus);
  });
  // One line per port, the identification's line end trimmed, the handle under the name --port
  // took (first, and once).
  ASSERT_FALSE(ports.out_lines().empty());
  EXPECT_EQ(ports.out_lines()[0], canonical_port_name(handle.port()) + ": KV-L: KV-L v1.3");
  for (const auto& line : ports.out_lines()) {
    EXPECT_FALSE(line.empty()) << ports.out;
    // The search starts at position 1 of each line, so the port name may open a line but must not
    // appear anywhere after that.
    EXPECT_EQ(line.find(canonical_port_name(handle.port()), 1), std::string::npos) << ports.out;
  }
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "velt-cli 2.0\n");
}

// Each answer writes settings byte 0 with a new value, from 0x41 up, so a written import shows
// that value. After "нет", byte 0 keeps 0x44 from "y" and never becomes 0x45.
TEST_F(CliProcess, ConfirmationTakesYesInAnyLetterCase) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(handle_memory());
  auto handle = serve(device);
  Bytes settings = kvl::settings_file(handle_memory());
  const std::string path = folder.file("settings.bin");
  const std::vector<std::pair<std::string, bool>> answers = {{"Да\n", true},   {"ДА\n", true},
                                                             {"YES\n", true},  {"y\n", true},
                                                             {"нет\n", false}, {"\n", false}};
  Byte value = 0x40;
  for (const auto& [answer, yes] : answers) {
    SCOPED_TRACE(answer);
    settings[0] = ++value;
    write_file(path, std::string(settings.begin(), settings.end()));
    const auto o = run_cli({"kvl", "settings", "--port", handle.port(), "--import", path}, answer);
    EXPECT_EQ(o.exit_status, yes ? 0 : 1) << o.err;
    handle.inspect([&](sim::KvLDevice& d) { EXPECT_EQ(d.memory[0] == value, yes); });
  }
}

// A restore that takes a while: a handle whose every reply comes a little late, so that the
// writes outlast the interrupts by far, and an image file in which every byte of
// 0x0000-0x0FFF differs from it, so that all 87 writes are needed.
struct SlowRestore {
  sim::Served<sim::KvLDevice> handle;
  Bytes edited;
  std::string file;
};

// Every reply arrives 20 ms late, and only the first 4096 bytes of the image are flipped. The
// journal stays as the handle holds it.
SlowRestore slow_restore(const testing::TempFolder& folder) {
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(handle_memory());
  sim::HostOptions slow;
  slow.latency = std::chrono::milliseconds(20);
  Bytes edited = handle_memory();
  // 0x0010-0x0FFF is (4096-16)/48 = 85 user blocks of 0x30 bytes. The other two of the 87 writes
  // cover the bytes below 0x0010 other than 8-9.
  for (std::size_t i = 0; i < 4096; ++i) edited[i] = static_cast<Byte>(edited[i] ^ 0x5A);
  SlowRestore r{testing::serve_device(device, slow), std::move(edited), folder.file("edited.bin")};
  write_file(r.file, std::string(r.edited.begin(), r.edited.end()));
  return r;
}

// One cue means one SIGINT, sent once the writes have started. The program holds it, finishes all
// writes and the 64-block check, and only then stops with the interrupted status.
TEST_F(CliProcess, AnInterruptDuringTheWritesIsHeldUntilTheyAreChecked) {
  auto [handle, edited, file] = slow_restore(folder);

  const auto o =
      run_interrupted({"kvl", "restore", "--yes", "--port", handle.port(), file}, {"KV-L: запись"});

  EXPECT_EQ(o.exit_status, cli::kInterruptedStatus) << o.err;
  EXPECT_NE(o.err.find(std::string("velt-cli: ") + cli::kHeldInterruptText + "\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("KV-L: проверка 100% (блок 64 из 64)"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(std::string("velt-cli: ") + cli::kStoppedAfterHeldText + "\n"),
            std::string::npos);
  // The result line on standard output still reports what was written.
  EXPECT_EQ(o.out_lines().at(0).find(canonical_port_name(handle.port()) + ": записано из "), 0u)
      << o.out;
  handle.inspect([&](sim::KvLDevice& d) {
    EXPECT_EQ(writes_in(d), 87u);
    for (std::size_t i = 0; i < 4096; ++i) {
      // Bytes 8 and 9 are left out, since the restore never writes them.
      if (i != 8 && i != 9) {
        ASSERT_EQ(d.memory[i], edited[i]) << "byte " << i;
      }
    }
  });
}

// The second SIGINT is sent only after the program says the first one was deferred. It ends the
// writes part way, and the last line of standard error names the backup to restore.
TEST_F(CliProcess, ASecondInterruptStopsTheWritesAndSaysHowToPutTheHandleBack) {
  auto [handle, edited, file] = slow_restore(folder);

  const auto o = run_interrupted({"kvl", "restore", "--yes", "--port", handle.port(), file},
                                 {"KV-L: запись", "прерывание отложено"});

  EXPECT_EQ(o.exit_status, cli::kInterruptedStatus) << o.err;
  // The way back is the backup of what the restore read before writing.
  const auto kept = testing::kept_backups(backup_folder);
  ASSERT_TRUE(kept && kept->size() == 1);
  const std::string backup = backups::backup_path(backup_folder, kept->front());
  EXPECT_TRUE(o.err.ends_with(
      "velt-cli: " + cli::partly_written_text(canonical_port_name(handle.port()), backup) + "\n"))
      << o.err;
  // A restore stopped this way prints no result line.
  EXPECT_TRUE(o.out.empty()) << o.out;
  handle.inspect([&](sim::KvLDevice& d) {
    // At least one write was sent and fewer than all 87.
    EXPECT_GT(writes_in(d), 0u);
    EXPECT_LT(writes_in(d), 87u);
  });
}

TEST_F(CliProcess, AnInterruptDuringAReadStopsAtOnceAndLeavesNoFile) {
  auto device = std::make_shared<sim::KvLDevice>();
  Bytes full(sim::KvLDevice::kMemorySize);
  // The values run 0 to 250, so no byte is 0xFF. No block looks erased, and without the interrupt
  // the read would cover all 512 blocks.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<Byte>(i % 251);
  device->load_memory(full);
  sim::HostOptions paced;
  // The line is paced to 3840 bytes per second, so the read is still running when the interrupt
  // arrives.
  paced.bytes_per_second = 3840;
  auto handle = serve(device, paced);
  const std::string file = folder.file("backup.bin");

  const auto o =
      run_interrupted({"kvl", "backup", "--port", handle.port(), file}, {"KV-L: чтение"});

  EXPECT_EQ(o.exit_status, cli::kInterruptedStatus) << o.err;
  EXPECT_TRUE(o.err.ends_with(std::string("velt-cli: ") + cli::kInterruptedText + "\n")) << o.err;
  // The temporary folder holds neither the backup file nor a data folder, since data_home lies
  // inside it.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  // Fewer than 512 requests were sent, so the read stopped before reaching every block.
  handle.inspect([](sim::KvLDevice& d) { EXPECT_LT(d.requests.size(), 512u); });
}

}  // namespace
}  // namespace velt

// The command line's decisions, run in memory against simulated devices: which values an
// OSDP write keeps, which bytes an import changes, which ports --all picks, how files are named
// per device, and what the command line is read as.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/handle_memory.hpp"
#include "cli/progress.hpp"
#include "cli/request.hpp"
#include "cli/run.hpp"
#include "sim/kvl_device.hpp"
#include "sim/kvr_device.hpp"
#include "support/fake_serial.hpp"
#include "support/temp_folder.hpp"
#include "utils/backups.hpp"
#include "utils/kv_l/journal.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_r/cells/profile.hpp"
#include "utils/port_name.hpp"

namespace velt::cli {
namespace {

// Simulated devices behind in-memory ports, and velt-cli's streams as strings.
struct Bench {
  // Each attach adds a port to this backend, and the port hands every request to a simulated
  // device.
  testing::FakeBackend backend;
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  // The sleep returns at once and the clock always gives a zeroed std::tm, so a run waits for
  // nothing and any time it reads is fixed; stdin is empty, and stdout and stderr collect into the
  // string streams for checking.
  Environment env{backend, [](std::chrono::milliseconds) {}, [] { return std::tm{}; }, out, err,
                  in};

  // The port's responder captures the shared_ptr, so the device lives as long as the port. The
  // same pointer is returned so a test can set the device's state before a run and read it
  // afterwards.
  template <class D>
  std::shared_ptr<D> attach(const std::string& port, std::shared_ptr<D> device) {
    backend.add_port(port)->responder = [device](ByteView request) {
      return device->receive(request);
    };
    return device;
  }

  // "velt-cli" fills argv[0] as main would receive it. The c_str pointers stay valid because args
  // outlives the call. When parsing yields no request (help or a bad line), its exit status is
  // returned and no port is opened.
  int run(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"velt-cli"};
    for (const auto& a : args) argv.push_back(a.c_str());
    const auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    if (!parsed.request) return parsed.exit_status;
    return cli::run(*parsed.request, env);
  }
};

// Only the address and 125 kHz are given. The baud index the reader already had is kept, as is its
// aux flag. The key it held does not survive a write with the secure channel off.
TEST(CliOsdp, AWriteKeepsTheValuesNotGivenAndTheReadersOwnFlag) {
  Bench bench;
  auto reader = bench.attach("r", std::make_shared<sim::KvRDevice>());
  reader->baud_index = 2;
  reader->address = 9;
  reader->aux_flag = true;
  reader->key = Bytes{0x01};

  EXPECT_EQ(bench.run({"kvr", "osdp", "--port", "r", "--address", "17", "--khz125", "on"}), 0)
      << bench.err.str();

  // Baud index 2 is printed as 38400 in the summary checked below.
  EXPECT_EQ(reader->baud_index, 2);
  EXPECT_EQ(reader->address, 17);
  EXPECT_TRUE(reader->aux_flag);
  EXPECT_FALSE(reader->secure_channel);
  EXPECT_FALSE(reader->key);
  EXPECT_TRUE(reader->khz125_on);
  // The summary line is prefixed with the port name and lists every value the reader now holds,
  // not only the ones given.
  EXPECT_EQ(bench.out.str(),
            "r: записано: скорость 38400, адрес 17, защищённый канал выкл., 125 кГц вкл.\n");
}

TEST(CliOsdp, ASecureWriteSendsTheKey) {
  Bench bench;
  auto reader = bench.attach("r", std::make_shared<sim::KvRDevice>());

  // The key is typed as hex: "00112233aabb" becomes six bytes. 115200 baud is stored as index 4.
  EXPECT_EQ(bench.run({"kvr", "osdp", "--port", "r", "--secure", "on", "--key", "00112233aabb",
                       "--baud", "115200", "--khz125", "off"}),
            0)
      << bench.err.str();

  EXPECT_TRUE(reader->secure_channel);
  EXPECT_EQ(reader->key, (Bytes{0x00, 0x11, 0x22, 0x33, 0xAA, 0xBB}));
  EXPECT_EQ(reader->baud_index, 4);
}

// An import writes the file's part with the handle's own bytes around it.
TEST(CliImport, OnlyTheFilesPartOfTheHandleChanges) {
  // Each case names the command word, the size of the file to import and the half-open byte ranges
  // of handle memory the import may change.
  struct Case {
    const char* what;
    std::size_t file_size;
    std::vector<std::pair<std::size_t, std::size_t>> written;  // [from, to) ranges
  };
  // A 4080-byte users file lands at [16, 4096), since 16 + 4080 = 4096. A 16-byte settings file
  // changes bytes 0–7 and 10–15, but bytes 8 and 9 keep the handle's own values.
  const std::vector<Case> cases = {
      {"users", 4080, {{16, 4096}}},
      {"settings", 16, {{0, 8}, {10, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    testing::TempFolder folder;
    auto handle = bench.attach("h", std::make_shared<sim::KvLDevice>());
    // Memory outside the first 4096 + 64 bytes stays erased (0xFF). Inside them it cycles through
    // 0–6, so most bytes differ from the file's 0x03 and a stray write shows.
    Bytes before(sim::KvLDevice::kMemorySize, 0xFF);
    for (std::size_t i = 0; i < 4096 + 64; ++i) before[i] = static_cast<Byte>(i % 7);
    handle->load_memory(before);
    const std::string file = folder.file("part.velt");
    std::ofstream(file, std::ios::binary) << std::string(c.file_size, '\x03');

    EXPECT_EQ(bench.run({"kvl", c.what, "--yes", "--port", "h", "--import", file}), 0)
        << bench.err.str();

    // Every byte of memory is checked, not only those near the ranges. ASSERT stops at the first
    // mismatch and names its index.
    for (std::size_t i = 0; i < before.size(); ++i) {
      bool written = false;
      for (const auto& [from, to] : c.written) written = written || (i >= from && i < to);
      ASSERT_EQ(handle->memory[i], written ? 0x03 : before[i]) << "byte " << i;
    }
  }
}

// On a terminal each pass redraws its own line and keeps it when done, naming the pass and the
// device.
TEST(CliImport, ProgressNamesEachPassOnItsOwnLine) {
  // With stderr marked as a terminal, progress lines are redrawn in place with a leading carriage
  // return.
  Bench bench;
  bench.env.err_is_terminal = true;
  testing::TempFolder folder;
  auto handle = bench.attach("h", std::make_shared<sim::KvLDevice>());
  const std::string file = folder.file("settings.velt");
  std::ofstream(file, std::ios::binary) << std::string(16, '\x03');

  ASSERT_EQ(bench.run({"kvl", "settings", "--yes", "--port", "h", "--import", file}), 0)
      << bench.err.str();

  const std::string err = bench.err.str();
  // Each pass's final state must appear as its own line: carriage return first, newline last. The
  // pass name and "h, KV-L" are in each, and here reading and checking both cover 64 blocks and
  // writing covers 2.
  for (const char* line :
       {"\rh, KV-L: чтение 100% (блок 64 из 64)\n", "\rh, KV-L: запись 100% (блок 2 из 2)\n",
        "\rh, KV-L: проверка 100% (блок 64 из 64)\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  // Called directly: 512 of 512 gives 100%, the last argument 66 is shown as 67 blocks read, and
  // the rest of memory is reported empty.
  EXPECT_EQ(ProgressLine::text("h, KV-L", "чтение", 512, 512, 66),
            "h, KV-L: чтение 100%: прочитано блоков: 67 из 512, остальная память пуста (журнал "
            "кончился)");
}

TEST(CliMessages, ReasonsInRussianAndTheWayBack) {
  // Chosen by the failure's reason, never by its English trace text: the programming-mode
  // advice only for a handle that does not answer, the port's own text only for the port.
  using kvl::FailureReason;
  // Each failure is built from a reason, a trace text and, for some, a block number and a received
  // byte count. ShortReply at 0x0040 with 10 bytes shows as "блок 0x0040: получено байт 10 из 64".
  // NoReply's trace text "anything" appears nowhere in its message.
  const std::vector<std::pair<kvl::ProtocolFailure, std::string>> reasons = {
      {{FailureReason::NoReply, "anything", 0x0040, 0}, "Войдите в режим программирования ручки!"},
      {{FailureReason::ShortReply, "", 0x0040, 10},
       "Ручка отвечает не целиком (блок 0x0040: получено байт 10 из 64). Проверьте кабель и "
       "повторите."},
      {{FailureReason::PortError, "Input/output error"}, "Ошибка COM-порта: Input/output error"},
      {{FailureReason::OverlongReply, "The device sent more than the 4096 bytes of a reply"},
       "Устройство присылает больше, чем умещается в ответ: линия зашумлена или устройство не "
       "умолкает. Проверьте кабель и повторите."},
      {{FailureReason::StrayBytes, "stray bytes kept coming at 0100", 0x0100},
       "На линии помехи: лишние байты приходили снова и снова (блок 0x0100). Проверьте кабель и "
       "повторите."},
      {{FailureReason::LineNotQuiet, "The line did not fall quiet within 1217 ms"},
       "Линия не затихает: устройство продолжает передавать. Проверьте кабель и повторите."},
  };
  // Each message must match exactly, so any change to the Russian wording fails here.
  for (const auto& [failure, shown] : reasons) EXPECT_EQ(kvl::failure_text(failure), shown);
  // The link's own failures keep their reason on the way up.
  EXPECT_EQ(kvl::port_failure(TransportError{"x", LineFault::OverlongReply}).reason,
            FailureReason::OverlongReply);
  // LineFault::NeverQuiet becomes LineNotQuiet, and a TransportError built without a fault becomes
  // PortError.
  EXPECT_EQ(kvl::port_failure(TransportError{"x", LineFault::NeverQuiet}).reason,
            FailureReason::LineNotQuiet);
  EXPECT_EQ(kvl::port_failure(TransportError{"x"}).reason, FailureReason::PortError);

  // With a backup path, the message names the file and gives the restore command for that port.
  // With nullopt (below), it advises writing one's own image or repeating the command.
  EXPECT_EQ(partly_written_text("COM3", std::string("C:/копии/COM3.bin")),
            "ручка на COM3 может быть записана лишь частично. Резервная копия памяти ручки: "
            "C:/копии/COM3.bin. Вернуть прежние данные: velt-cli kvl restore --port COM3 "
            "C:/копии/COM3.bin");
  EXPECT_EQ(partly_written_text("COM3", std::nullopt),
            "ручка на COM3 может быть записана лишь частично. Вернуть прежние данные: запишите в "
            "неё свой файл образа (velt-cli kvl restore --port COM3 ФАЙЛ) или повторите команду "
            "до конца.");
}

// The exports write the window's file formats from the handle's memory.
TEST(CliExport, WritesTheWindowsFileFormats) {
  // The first 4096 bytes hold i*13 % 10 (0–9), and everything after is 0xFF except one journal
  // record at 4096.
  Bytes memory(sim::KvLDevice::kMemorySize, 0xFF);
  for (std::size_t i = 0; i < 4096; ++i) memory[i] = static_cast<Byte>(i * 13 % 10);
  // Only nine bytes are listed, so the other seven of the 16-byte record are zero.
  const Byte record[16] = {0x09, 0x05, 0x14, 0x21, 0x00, 0x03, 0x25, 0x01, 0x07};
  std::copy(std::begin(record), std::end(record), memory.begin() + 4096);
  // The expected CSV comes from the same journal functions the command uses. This case checks that
  // the command writes their output, not the CSV layout itself.
  const std::string csv = kvl::journal_csv(kvl::journal_entries(memory));
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Users export bytes [16, 4096) and settings export bytes [0, 16), raw. The journal goes through
  // the CSV writer.
  const std::vector<Case> cases = {
      {{"kvl", "users", "--port", "h", "--export"},
       std::string(memory.begin() + 16, memory.begin() + 4096)},
      {{"kvl", "settings", "--port", "h", "--export"},
       std::string(memory.begin(), memory.begin() + 16)},
      {{"kvl", "journal", "--port", "h", "--csv"}, csv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Bench bench;
    testing::TempFolder folder;
    // Each case gets a fresh bench, folder and handle, so one export cannot affect another.
    bench.attach("h", std::make_shared<sim::KvLDevice>())->load_memory(memory);
    auto args = c.args;
    // The output path goes last, as the command's file argument.
    args.push_back(folder.file("out"));

    EXPECT_EQ(bench.run(args), 0) << bench.err.str();

    EXPECT_EQ(testing::slurp(folder.file("out")), c.expected);
  }
}

TEST(CliText, TheTextRecordIsWrittenPaddedWithErasedBytes) {
  Bench bench;
  auto handle = bench.attach("h", std::make_shared<sim::KvLDevice>());

  // The text is UTF-8 Cyrillic, so its byte length exceeds its letter count.
  EXPECT_EQ(bench.run({"kvl", "text", "--port", "h", "Склад 2"}), 0) << bench.err.str();

  const std::string text = "Склад 2";
  // Expected record: the UTF-8 bytes as given, then 0xFF up to kTextSize.
  Bytes expected(text.begin(), text.end());
  expected.resize(sim::KvLDevice::kTextSize, 0xFF);
  EXPECT_EQ(Bytes(handle->text.begin(), handle->text.end()), expected);
}

// Nine cells against a reader of eight must fail with exit status 1 before anything reaches the
// port.
TEST(CliApply, AProfileOfMoreCellsThanTheReaderHoldsSendsNothing) {
  Bench bench;
  testing::TempFolder folder;
  auto reader = bench.attach("r", std::make_shared<sim::KvRDevice>());
  kvr::WriteCellData cell;
  cell.identifier_type = {kvr::IdentifierType::Kind::Khz125};
  cell.specific = kvr::Khz125Data{};
  const std::string profile = folder.file("nine.json");
  // all_cells_document serialises nine copies of one 125 kHz cell as the profile file.
  std::ofstream(profile, std::ios::binary)
      << kvr::all_cells_document(std::vector<kvr::WriteCellData>(9, cell));

  EXPECT_EQ(bench.run({"kvr", "apply", "--yes", "--port", "r", profile}), 1);

  // No requests at all means the count was refused without even reading the reader.
  EXPECT_TRUE(reader->requests.empty());
  EXPECT_NE(bench.err.str().find("больше ячеек, чем в считывателе (8)"), std::string::npos);
}

// Only ports whose device answers as KV-R are reported. The KV-L handle and the silent port are
// left out, and the run still succeeds.
TEST(CliPorts, AllPicksEveryPortWhereTheFamilyAnswers) {
  Bench bench;
  bench.attach("handle", std::make_shared<sim::KvLDevice>());
  bench.attach("reader-1", std::make_shared<sim::KvRDevice>());
  // This port has no responder, so nothing ever answers on it.
  bench.backend.add_port("silent");
  bench.attach("reader-2", std::make_shared<sim::KvRDevice>());

  EXPECT_EQ(bench.run({"kvr", "status", "--all"}), 0) << bench.err.str();

  // The expected output has the simulated reader's eight cell flags, all false, and is identical
  // for both readers.
  const std::string flags = "ячейки [false, false, false, false, false, false, false, false]";
  EXPECT_EQ(bench.out.str(),
            "reader-1: " + flags + ", заняты: нет\nreader-2: " + flags + ", заняты: нет\n");
}

// One port typed two ways is one handle: one backup for two identical reads, recorded, listed
// and named in results by the name the port list shows.
TEST(CliPorts, EverySpellingOfAPortIsOneHandle) {
#ifdef _WIN32
  // Windows is given the device-path spelling in lower case; elsewhere the /dev/ path is given.
  // The port list shows the short form.
  const std::string listed = "COM7";
  const std::string typed = "\\\\.\\com7";
#else
  const std::string listed = "pts/7";
  const std::string typed = "/dev/pts/7";
#endif
  Bench bench;
  testing::TempFolder folder;
  // Automatic backups go to the temporary folder so load_backups below reads only this run's
  // entries.
  bench.env.backup_folder = folder.file("backups");
  auto handle = std::make_shared<sim::KvLDevice>();
  handle->set_text("Офис 1");
  bench.attach(listed, handle);

  // Two backups of unchanged memory, through the two spellings.
  ASSERT_EQ(bench.run({"kvl", "backup", "--port", typed, folder.file("a.bin")}), 0)
      << bench.err.str();
  ASSERT_EQ(bench.run({"kvl", "backup", "--port", listed, folder.file("b.bin")}), 0)
      << bench.err.str();
  // Output accumulates both runs, so position 0 is the first run's line, typed with the other
  // spelling yet printed under the listed name.
  EXPECT_EQ(bench.out.str().find(listed + ": "), 0u) << bench.out.str();
  const auto entries = backups::load_backups(bench.env.backup_folder);
  ASSERT_TRUE(entries);
  // Both reads were identical and on one canonical port, so only one backup is recorded.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().port, listed);
  EXPECT_EQ(entries->front().device_text, "Офис 1");

  // Listing by either spelling finds the entry under the listed name, with its 32768-byte size.
  for (const std::string& port : {typed, listed}) {
    // Cleared so each listing is checked alone.
    bench.out.str("");
    EXPECT_EQ(bench.run({"kvl", "backups", "--port", port}), 0);
    EXPECT_NE(bench.out.str().find("  Офис 1  " + listed + "  32768 байт  "), std::string::npos)
        << port << ": " << bench.out.str();
  }
}

TEST(CliPorts, NoDeviceOfTheFamilyIsAFailure) {
  Bench bench;
  bench.attach("handle", std::make_shared<sim::KvLDevice>());

  // --all finding no KV-R device is exit status 1 with one line on stderr.
  EXPECT_EQ(bench.run({"kvr", "card", "--all"}), 1);
  EXPECT_EQ(bench.err.str(), "velt-cli: не найдено ни одного устройства KV-R\n");
}

TEST(CliCard, AnEmptyReaderIsAFailureAndACardGivesItsUid) {
  Bench bench;
  auto reader = bench.attach("r", std::make_shared<sim::KvRDevice>());

  // The simulated reader starts with a card on it, so the first read succeeds. Clearing the card
  // makes the second fail with status 1.
  EXPECT_EQ(bench.run({"kvr", "card", "--port", "r"}), 0);
  reader->card.clear();
  EXPECT_EQ(bench.run({"kvr", "card", "--port", "r"}), 1);

  // Both the UID and the no-card message go to stdout, each prefixed with the port.
  EXPECT_EQ(bench.out.str(), "r: UID 045A3C91226E80\nr: нет карты на считывателе\n");
}

TEST(CliFiles, ThePortNameGoesIntoTheFileName) {
  // {port} is replaced by the port's last path component; "/dev/ttyUSB0" contributes "ttyUSB0".
  EXPECT_EQ(file_for_port("backup_{port}.bin", "/dev/ttyUSB0"), "backup_ttyUSB0.bin");
  EXPECT_EQ(file_for_port("out/backup_{port}.bin", "COM3"), "out/backup_COM3.bin");
  // A name Windows keeps for a device is never written to.
  EXPECT_EQ(file_for_port("out/{port}.csv", "COM3"), "out/_COM3.csv");
  // Without {port} the name is returned unchanged.
  EXPECT_EQ(file_for_port("one.bin", "/dev/ttyUSB0"), "one.bin");
}

TEST(CliCommandLine, ReadsTheCommandAndItsFile) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string file;
  };
  // -p is short for --port and -a for --all. osdp with no value to set is a read, and with any
  // value it is a write. Commands that take no file leave file empty.
  const std::vector<Case> cases = {
      {{"kvl", "users", "-p", "a", "--import", "u.velt"}, Command::KvlUsersImport, "u.velt"},
      {{"kvl", "users", "-p", "a", "--export", "u.velt"}, Command::KvlUsersExport, "u.velt"},
      {{"kvl", "settings", "-p", "a", "--import", "s.velt"}, Command::KvlSettingsImport, "s.velt"},
      {{"kvl", "journal", "-p", "a", "--csv", "j.csv"}, Command::KvlJournal, "j.csv"},
      {{"kvr", "osdp", "-p", "a"}, Command::KvrOsdpRead, ""},
      {{"kvr", "osdp", "-p", "a", "--khz125", "off"}, Command::KvrOsdpWrite, ""},
      {{"kvr", "apply", "-a", "p.json"}, Command::KvrApply, "p.json"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"velt-cli"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    ASSERT_TRUE(parsed.request) << c.args[1] << ": " << err.str();
    EXPECT_EQ(parsed.request->command, c.command) << c.args[1];
    EXPECT_EQ(parsed.request->file, c.file) << c.args[1];
  }
}

// Characters on the screen of a UTF-8 line.
std::size_t columns(const std::string& text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the two-byte "Ж" counts
  // as one column.
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

TEST(CliCommandLine, HelpColumnsLineUpWithCyrillicAndNameTheRules) {
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"kvl", "--help"}, {"kvl", "backup", "--help"}, {"kvr", "osdp", "--help"}};
  for (const auto& args : helps) {
    std::vector<const char*> argv{"velt-cli"};
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    EXPECT_EQ(parsed.exit_status, 0);
    std::istringstream lines(out.str());
    std::size_t rows = 0;
    for (std::string line; std::getline(lines, line);) {
      // An option or command row: two spaces, its name, and its description from one column.
      if (!line.starts_with("  ") || line.starts_with("   ")) continue;
      // The first double space after the leading two ends the name, and the first non-space after
      // it starts the description. Everything before that must be 34 columns wide.
      const auto gap = line.find("  ", 2);
      ASSERT_NE(gap, std::string::npos) << line;
      const auto text = line.find_first_not_of(' ', gap);
      EXPECT_EQ(columns(line.substr(0, text)), 34u) << line;
      ++rows;
    }
    // Each help must have at least one such row, so an empty or reformatted help cannot pass
    // silently.
    EXPECT_GT(rows, 0u) << args[0];
  }
  std::vector<const char*> argv{"velt-cli", "kvl", "backup", "--help"};
  std::ostringstream out, err;
  parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  // The backup help must state the {port} rule and must not mark --port as repeatable with " ...".
  EXPECT_NE(out.str().find("имя файла должно содержать {port}"), std::string::npos);
  EXPECT_EQ(out.str().find(" ..."), std::string::npos) << "--port takes one value each time";
}

TEST(CliCommandLine, PortsAndValuesAsPeopleTypeThem) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // none when the line is taken
  };
  // Accepted lines cover a repeated -p, "--" before a file starting with a dash, and On/OFF in any
  // case. The rest check one error message each.
  const std::vector<Case> cases = {
      {{"kvl", "restore", "-p", "a", "img.bin", "--yes", "-p", "b"}, ""},
      {{"kvl", "restore", "-p", "a", "--", "-img.bin"}, ""},
      {{"kvr", "osdp", "-p", "a", "--secure", "OFF", "--khz125", "On"}, ""},
      {{"kvl", "restore", "-p", "", "img.bin"}, "velt-cli: пустое имя порта в --port\n"},
      {{"kvl", "restore", "-p", "COM1", "-p", "b", "-p", "COM1", "img.bin"},
       "velt-cli: порт COM1 указан дважды\n"},
      {{"kvl", "backup", "img.bin"}, "velt-cli: укажите --port ПОРТ или --all\n"},
      {{"kvl", "backup", "-p", "a"}, "velt-cli: не указан обязательный аргумент ФАЙЛ\n"},
      {{"kvl", "backup", "-p", "a", "x", "y"}, "velt-cli: непонятные аргументы: y\n"},
      {{"kvl"},
       "velt-cli: не указана команда (backup, restore, journal, users, settings, backups, clock, "
       "text, jobs)\n"},
      // Options before the command, as git-style tools take them.
      {{"--port", "a", "kvl", "backup", "img.bin"}, ""},
      {{"-p", "a", "--json", "kvl", "--trace", "backup", "img.bin"}, ""},
      {{"--port=a", "kvr", "status"}, ""},
      {{"--port", "a", "ports"}, ""},
      {{"--yes", "ports"}, "velt-cli: непонятные аргументы: --yes\n"},
      {{"kvl", "frobnicate"},
       "velt-cli: неизвестная команда frobnicate (команды: backup, restore, journal, users, "
       "settings, backups, clock, text, jobs)\n"},
      {{"--port", "a", "frobnicate"},
       "velt-cli: неизвестная команда frobnicate (команды: ports, kvl, kvr, registry)\n"},
      // CLI11's own messages, in Russian.
      {{"kvl", "backup", "-p", "a", "--trace=maybe", "img.bin"},
       "velt-cli: недопустимое значение maybe у параметра --trace\n"},
      {{"kvl", "backup", "-p", "a", "--bogus", "img.bin"},
       "velt-cli: непонятные аргументы: --bogus\n"},
      {{"kvl", "backup", "img.bin", "-p"},
       "velt-cli: у параметра --port неверное число значений\n"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"velt-cli"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.request) << shown << err.str();
    } else {
      // A rejected line exits with status 2, and its message is always followed by the line
      // pointing to help.
      EXPECT_EQ(parsed.exit_status, 2) << shown;
      EXPECT_EQ(err.str(), c.error + "Справка: velt-cli --help, velt-cli КОМАНДА --help\n")
          << shown;
    }
  }
  // After "--", "-img.bin" is read as the file, not as an option.
  std::vector<const char*> argv{"velt-cli", "kvl", "restore", "-p", "a", "--", "-img.bin"};
  std::ostringstream out, err;
  const auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  ASSERT_TRUE(parsed.request);
  EXPECT_EQ(parsed.request->file, "-img.bin");

  // Options before the command read as after it.
  std::vector<const char*> before{"velt-cli", "--port", "/dev/ttyS0", "--json",
                                  "kvl",      "backup", "img.bin"};
  // Options given before the command are applied as if after it. The port is stored in canonical
  // form, so the expected value goes through canonical_port_name too.
  std::ostringstream out2, err2;
  const auto moved = parse_command_line(static_cast<int>(before.size()), before.data(), out2, err2);
  ASSERT_TRUE(moved.request) << err2.str();
  EXPECT_EQ(moved.request->command, Command::KvlBackup);
  EXPECT_EQ(moved.request->file, "img.bin");
  EXPECT_TRUE(moved.request->json);
  EXPECT_EQ(moved.request->ports, std::vector<std::string>{canonical_port_name("/dev/ttyS0")});
}

}  // namespace
}  // namespace velt::cli

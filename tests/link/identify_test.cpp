// Identification, the text record read, the cell probe and the start-up scan.
#include "utils/identify.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_serial.hpp"
#include "utils/kv_r/frame.hpp"
#include "utils/utf8.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeWire;
using testing::RecordingSleeper;

Bytes with_header(const std::string& text) {
  Bytes bytes(4 + text.size());
  const Byte header[] = {0xAA, 0x4B, 0x56, 0x2D};  // arbitrary device bytes 0-3
  std::copy(std::begin(header), std::end(header), bytes.begin());
  std::copy(text.begin(), text.end(), bytes.begin() + 4);
  return bytes;
}

bool starts_with(ByteView bytes, std::initializer_list<Byte> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A whole text record: `text`, then 0xFF filler up to its 64 bytes.
Bytes text_record(Bytes text) {
  text.resize(kTextRecordSize, 0xFF);
  return text;
}

// A device answering identification and the text record read.
std::function<Bytes(ByteView)> kvl_device(Bytes identification, Bytes text) {
  return [=](ByteView request) {
    if (starts_with(request, {0x11, 0x00, 0x00, 0x40})) return identification;
    if (starts_with(request, {0x83, 0x00, 0x00, 0x40})) return text;
    return Bytes{};
  };
}

struct IdentifyFixture : ::testing::Test {
  FakeBackend backend;
  RecordingSleeper sleeper;
  Link link{backend, sleeper.sleeper()};
  std::ostringstream trace;
};

TEST_F(IdentifyFixture, IdentificationTextAndKind) {
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<std::string> text;
    std::optional<DeviceKind> kind;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt, std::nullopt},
      {"three bytes", {0x4B, 0x56, 0x2D}, std::nullopt, std::nullopt},
      {"exactly four bytes", {'K', 'V', '-', 'L'}, std::nullopt, std::nullopt},
      {"all high bytes", {0, 0, 0, 0, 0x80, 0xC3, 0xFF}, std::nullopt, std::nullopt},
      {"reader", with_header("KV-R 1.04"), "KV-R 1.04", DeviceKind::KvR},
      // The text starts at the model word and ends before the first byte that is not
      // printable: noise around it (an echoed request, bytes after it) is not shown.
      {"handle", with_header("VELT KV-L v3"), "KV-L v3", DeviceKind::KvL},
      {"echoed request before the text",
       {0x11, 0, 0, 0x40, 0x11, 0, 0, 0x40, 'K', 'V', '-', 'R', ' ', 'v', '2', '.', '0'},
       "KV-R v2.0",
       DeviceKind::KvR},
      {"noise after the text",
       {0x11, 0, 0, 0x40, 'K', 'V', '-', 'R', ' ', 'v', '2', '.', '0', 0xEF, 'o', '0'},
       "KV-R v2.0",
       DeviceKind::KvR},
      {"both words", with_header("KV-R/KV-L"), "KV-R/KV-L", DeviceKind::KvL},
      {"high bytes dropped", {1, 2, 3, 4, 'K', 0xD0, 'V', '-', 0xFF, 'R'}, "KV-R", DeviceKind::KvR},
      {"word split by header", {'K', 'V', '-', 'L', '1'}, "1", std::nullopt},
      {"lower case", with_header("kv-l"), "kv-l", std::nullopt},
      {"no model word: printable characters only",
       {1, 2, 3, 4, 'A', 0x07, 'B'},
       "AB",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = backend.add_port(c.name);
    wire->responder = kvl_device(c.reply, {});
    ASSERT_TRUE(link.open_port(c.name));

    const auto text = identify(link, trace);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(classify(text), c.kind);
    EXPECT_EQ(is_connected(link, trace), c.text.has_value());
    EXPECT_EQ(wire->requests.size(), 2u);
  }
  EXPECT_EQ(trace.str(), "");
}

TEST_F(IdentifyFixture, PortErrorDuringIdentificationIsPrintedAndMeansNoAnswer) {
  auto wire = backend.add_port("COM1");
  wire->responder = kvl_device(with_header("KV-L"), {});
  wire->fail_read_at = 0;
  ASSERT_TRUE(link.open_port("COM1"));

  EXPECT_EQ(identify(link, trace), std::nullopt);
  EXPECT_EQ(trace.str(), "TransportError { message: \"read failed\" }\n");
}

TEST_F(IdentifyFixture, ReadTextTakesTheRecordAsUtf8) {
  struct Case {
    Bytes reply;
    std::string text;
    std::string trace;
  };
  const Case cases[] = {
      {text_record({0x41, 0x42}), "AB",
       "getting text\ntag response: " + decimal_list(text_record({0x41, 0x42})) + "\nresult: AB\n"},
      // No record at all: asked once more, then traced.
      {{},
       "",
       "getting text\ntag response: []\ntag response: []\nerror getting text: 0 of 64 "
       "bytes\nresult: \n"},
      {text_record({0xD0, 0x9F, 0x31}), "П1",
       "getting text\ntag response: " + decimal_list(text_record({0xD0, 0x9F, 0x31})) +
           "\nresult: П1\n"},
  };
  int port = 0;
  for (const Case& c : cases) {
    const std::string name = "COM" + std::to_string(++port);
    backend.add_port(name)->responder = kvl_device({}, c.reply);
    ASSERT_TRUE(link.open_port(name));
    trace.str("");
    EXPECT_EQ(read_text(link, trace), c.text);
    EXPECT_EQ(trace.str(), c.trace);
  }
}

// The record is UTF-8 up to the 0xFF filler; what is not UTF-8 shows as U+FFFD, so no byte of
// a name is lost without a trace and an ASCII record reads as its bytes.
TEST(TextRecord, ReadsUtf8UpToTheFiller) {
  struct Case {
    const char* name;
    Bytes record;
    std::string text;
  };
  std::string letters;
  for (int i = 0; i < 32; ++i) letters += "Ж";
  const std::string bad(kReplacementCharacter);
  const Case cases[] = {
      {"ascii", text_record({'O', 'f', 'f', 'i', 'c', 'e', ' ', '1'}), "Office 1"},
      {"cyrillic", text_record(Bytes{0xD0, 0x9E, 0xD1, 0x84, 0xD0, 0xB8, 0xD1, 0x81, ' ', '1'}),
       "Офис 1"},
      {"32 two-byte letters fill the record", Bytes(letters.begin(), letters.end()), letters},
      {"erased", Bytes(kTextRecordSize, 0xFF), ""},
      {"text after the filler is not the name", text_record({'A', 0xFF, 'B'}), "A"},
      {"a letter cut by the end of the record", Bytes{'a', 0xD0}, "a" + bad},
      {"a stray continuation byte", text_record({'a', 0x9E, 'b'}), "a" + bad + "b"},
      {"a lead byte without its continuation", text_record({0xD0, 'b'}), bad + "b"},
      {"an overlong form", text_record({0xC0, 0xAF, 'b'}), bad + "b"},
      {"a surrogate", text_record({0xED, 0xA0, 0x80}), bad},
      {"a four-byte character", text_record({0xF0, 0x9F, 0x94, 0x91}), "\xF0\x9F\x94\x91"},
      {"beyond U+10FFFF", text_record({0xF4, 0x90, 0x80, 0x80}), bad},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_record_text(c.record), c.text) << c.name;
  }
}

TEST_F(IdentifyFixture, ReadTextPortErrorGivesNone) {
  auto wire = backend.add_port("COM1");
  wire->fail_write = TransportError{"gone"};
  ASSERT_TRUE(link.open_port("COM1"));
  EXPECT_EQ(read_text(link, trace), std::nullopt);
  EXPECT_EQ(trace.str(),
            "getting text\nTransportError { message: \"gone\" }\nerror getting text\n");
}

// A record that is not whole (it came late, or cut) is asked for once more; the second read
// starts on a quiet line, and only a second incomplete one is traced as an error.
TEST_F(IdentifyFixture, ReadTextAsksOnceMoreForARecordThatIsNotWhole) {
  const Bytes whole = text_record({'O', 'f', 'f', 'i', 'c', 'e'});
  struct Case {
    const char* name;
    std::vector<Bytes> replies;  // to the first and the second read
    std::string text;
    std::string error_line;  // empty when none
  };
  const Case cases[] = {
      {"late: nothing, then whole", {{}, whole}, "Office", ""},
      {"cut, then whole", {Bytes(whole.begin(), whole.begin() + 3), whole}, "Office", ""},
      {"cut twice",
       {Bytes(whole.begin(), whole.begin() + 3), Bytes(whole.begin(), whole.begin() + 5)},
       "Offic",
       "error getting text: 5 of 64 bytes\n"},
  };
  int port = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "COM" + std::to_string(++port);
    auto wire = backend.add_port(name);
    std::size_t asked = 0;
    wire->responder = [&](ByteView) { return c.replies[std::min(asked++, std::size_t{1})]; };
    ASSERT_TRUE(link.open_port(name));
    trace.str("");
    EXPECT_EQ(read_text(link, trace), c.text);
    EXPECT_EQ(wire->requests.size(), 2u);
    EXPECT_EQ(trace.str(), "getting text\ntag response: " + decimal_list(c.replies[0]) +
                               "\ntag response: " + decimal_list(c.replies[1]) + "\n" +
                               c.error_line + "result: " + c.text + "\n");
    // The second read waited for a quiet line first: the short reply may still have been
    // coming.
    EXPECT_GE(std::count(wire->waits.begin(), wire->waits.end(), link.reply_delay()), 1);
  }
}

TEST_F(IdentifyFixture, KeepAliveSendsItsRequestAndIgnoresFailures) {
  auto wire = backend.add_port("COM1");
  ASSERT_TRUE(link.open_port("COM1"));
  send_keep_alive(link);
  wire->fail_write = TransportError{"gone"};
  send_keep_alive(link);
  EXPECT_EQ(wire->requests, (std::vector<Bytes>{{0x01, 0x00, 0x00, 0x00}}));
}

// A reader answering cell status requests from a table of replies by slot.
std::function<Bytes(ByteView)> reader(std::array<Bytes, 8> cell_replies) {
  return [=](ByteView request) {
    if (starts_with(request, {0x11, 0x00, 0x00, 0x40})) return with_header("KV-R 2.0");
    if (starts_with(request, {0x83, 0x00, 0x00, 0x40})) return text_record({'R', '7'});
    if (starts_with(request, {0xFD, 0x01, 0x03}) && request.size() == 6) {
      return cell_replies[request[3] & 7];
    }
    return Bytes{};
  };
}

TEST_F(IdentifyFixture, CellProbeEndsAtAPortError) {
  auto wire = backend.add_port("COM1");
  const Bytes zero = kvr::build_frame(kvr::CMD_CELL_STATUS, Bytes{0x00, 0x00});
  wire->responder = reader({zero, zero, zero, zero, zero, zero, zero, zero});
  // Every reply takes three reads (the frame's header, its rest, a look for more): this is
  // slot 2's first.
  wire->fail_read_at = 6;
  ASSERT_TRUE(link.open_port("COM1"));

  CellStatus status;
  status.fill(true);
  const auto probed = probe_cells(link, trace, status, "Final ");
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, "read failed");
  // The failed port left the slot: the probe ends there, and the slots not read keep their
  // flags.
  EXPECT_EQ(status, (CellStatus{false, false, true, true, true, true, true, true}));
  EXPECT_FALSE(link.has_port());
  EXPECT_EQ(wire->requests.size(), 3u);

  const std::string out = trace.str();
  EXPECT_TRUE(out.ends_with(
      "sent: [FD, 01, 03, 02, 02, F9]\nTransportError { message: \"read failed\" }\n"))
      << out;
  EXPECT_EQ(out.find("Cell 2"), std::string::npos);
  EXPECT_EQ(out.find("cell_status"), std::string::npos);
}

TEST_F(IdentifyFixture, ScanFindsTheDeviceOnTheSecondPort) {
  auto silent = backend.add_port("COM1");
  auto handle = backend.add_port("COM2");
  handle->responder = kvl_device(with_header("KV-L 1.0"), text_record({'D', 'o', 'o', 'r'}));

  const ScanResult result = startup_scan(link, trace);
  EXPECT_EQ(backend.opened, (std::vector<std::string>{"COM1", "COM2"}));
  EXPECT_EQ(result.selected_port, "COM2");
  EXPECT_EQ(result.identification, "KV-L 1.0");
  EXPECT_EQ(result.kind, DeviceKind::KvL);
  EXPECT_EQ(result.device_text, "Door");
  EXPECT_TRUE(result.connected);
  EXPECT_EQ(link.reply_delay(), 45ms);

  // Identification runs at the start-up delay, the text record read at the handle's: its
  // reply of 64 bytes is waited for up to the delay, their line time and the margin.
  EXPECT_EQ(silent->waits.front(), 150ms);
  EXPECT_EQ(handle->waits.front(), 150ms);
  EXPECT_NE(std::find(handle->waits.begin(), handle->waits.end(), 45ms + 17ms + kReplyMargin),
            handle->waits.end());
  EXPECT_TRUE(sleeper.slept->empty());
  EXPECT_EQ(trace.str(), "getting text\ntag response: " +
                             decimal_list(text_record({'D', 'o', 'o', 'r'})) + "\nresult: Door\n");

  // Only one identification went to the silent port; the second port stays in use.
  EXPECT_EQ(silent->requests.size(), 1u);
  EXPECT_EQ(handle->requests.size(), 3u);
  ASSERT_TRUE(link.transact(Bytes{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(handle->requests.size(), 4u);
}

TEST_F(IdentifyFixture, ScanTriesExtraPortsFirstAndEachNameOnce) {
  backend.add_port("COM1");
  auto pty = backend.add_port("/dev/pts/7");
  backend.names = {"COM1", "/dev/pts/7"};

  EXPECT_FALSE(startup_scan(link, trace, {"/dev/pts/7"}).connected);
  EXPECT_EQ(backend.opened, (std::vector<std::string>{"/dev/pts/7", "COM1"}));

  // An extra port is scanned even when the listing fails.
  pty->responder = kvl_device(with_header("KV-L"), {});
  backend.listing_fails = true;
  backend.opened.clear();
  EXPECT_EQ(startup_scan(link, trace, {"/dev/pts/7"}).selected_port, "/dev/pts/7");
  EXPECT_EQ(backend.opened, std::vector<std::string>{"/dev/pts/7"});
}

TEST_F(IdentifyFixture, ScanWithoutAnswerLeavesTheLastOpenablePortOpen) {
  auto first = backend.add_port("COM1");
  backend.add_port("COM2");
  backend.refuse["COM2"] = true;
  backend.names.push_back("COM3");  // listed but missing

  const ScanResult result = startup_scan(link, trace);
  EXPECT_FALSE(result.connected);
  EXPECT_EQ(result.selected_port, std::nullopt);
  EXPECT_EQ(result.kind, std::nullopt);
  EXPECT_EQ(result.device_text, std::nullopt);
  EXPECT_EQ(link.reply_delay(), 150ms);
  EXPECT_EQ(trace.str(), "");
  ASSERT_TRUE(link.transact(Bytes{0x01}));
  EXPECT_EQ(first->requests.size(), 2u);
}

TEST_F(IdentifyFixture, ScanOfAnUnknownDeviceReadsItsTextAndKeepsTheDelay) {
  auto wire = backend.add_port("COM1");
  wire->responder = kvl_device(with_header("Gizmo"), text_record({'g'}));
  link.set_reply_delay("KV-L");  // whatever it was, an unknown device does not change it

  const ScanResult result = startup_scan(link, trace);
  EXPECT_TRUE(result.connected);
  EXPECT_EQ(result.kind, std::nullopt);
  EXPECT_EQ(result.device_text, "g");
  EXPECT_EQ(link.reply_delay(), 45ms);
}

TEST_F(IdentifyFixture, ScanOfAReaderProbesItsCells) {
  auto wire = backend.add_port("COM4");
  auto status = [](Byte flag) { return kvr::build_frame(kvr::CMD_CELL_STATUS, Bytes{0x00, flag}); };
  const Bytes cut{0xFD, 0x01, 0x04, 0x03};  // a frame that never comes whole
  const std::array<Bytes, 8> replies{status(1), status(0), Bytes{},   cut,
                                     status(2), status(0), status(0), status(0)};
  wire->responder = reader(replies);
  link.set_reply_delay("KV-L");

  const ScanResult result = startup_scan(link, trace);
  EXPECT_EQ(result.kind, DeviceKind::KvR);
  EXPECT_EQ(result.cell_status, (CellStatus{true, false, false, false, true, false, false, false}));
  EXPECT_EQ(result.device_text, "R7");
  EXPECT_EQ(link.reply_delay(), 150ms);

  const std::string sep = "------------------------------\n";
  std::string expected = "KV-R detected, checking cells...\n";
  for (std::size_t slot = 0; slot < 8; ++slot) {
    const Bytes request = kvr::build_frame(kvr::CMD_CELL_STATUS, Bytes{static_cast<Byte>(slot)});
    // Only a sound frame is a reply; the cut one reads as none.
    const Bytes reply = slot == 3 ? Bytes{} : replies[slot];
    const std::string n = std::to_string(slot);
    const std::string exchange = "sent: " + hex2_list(request) + "\nrecv: " + hex2_list(reply) +
                                 "\n" + sep + "Cell " + n + " response: " + decimal_list(reply) +
                                 "\n";
    expected += exchange;
    // A slot whose reply carries no status byte is asked once more.
    if (reply.empty()) expected += exchange;
    if (!reply.empty())
      expected += "Cell " + n + " status: " + (reply[4] ? "true" : "false") + "\n";
  }
  expected +=
      "Initial cell_status: [true, false, false, false, true, false, false, false]\n"
      "getting text\ntag response: " +
      decimal_list(text_record({'R', '7'})) + "\nresult: R7\n";
  EXPECT_EQ(trace.str(), expected);
}

// A port that fails after the device has answered ends the start-up there, named in the trace,
// instead of reading on from an empty port slot.
TEST_F(IdentifyFixture, ScanEndsAtAPortErrorAfterTheDeviceAnswered) {
  struct Case {
    const char* name;
    std::size_t failing_reply;  // requests: identify, identify, then the probe
    std::optional<DeviceKind> kind;
    std::size_t requests;
  };
  const Case cases[] = {{"second identification", 1, std::nullopt, 2},
                        {"cell probe, slot 1", 3, DeviceKind::KvR, 4}};
  int port = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "COM" + std::to_string(++port);
    auto wire = backend.add_port(name);
    const Bytes empty_slot{0xFD, 0x01, 0x03, 0x00, 0x00};
    std::array<Bytes, 8> slots;
    slots.fill(empty_slot);
    wire->responder = reader(slots);
    wire->fail_reply_to = c.failing_reply;
    backend.names = {name};
    trace.str("");

    const ScanResult result = startup_scan(link, trace);
    EXPECT_TRUE(result.connected);
    EXPECT_EQ(result.selected_port, name);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.device_text, std::nullopt);
    EXPECT_EQ(wire->requests.size(), c.requests);
    EXPECT_TRUE(trace.str().ends_with("TransportError { message: \"read failed\" }\n"))
        << trace.str();
    EXPECT_EQ(trace.str().find("getting text"), std::string::npos);
  }
}

}  // namespace
}  // namespace velt

// The top-level step and the routing of messages by device kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/fake_dialogs.hpp"
#include "support/fake_serial.hpp"
#include "support/fixed_clock.hpp"
#include "update/startup.hpp"
#include "update/update.hpp"
#include "utils/kv_r/frame.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;

using testing::FakeBackend;
using testing::FakeDialogs;
using testing::fixed_local_time;

// Builds the identification answer as a four-byte head of 0x11, 0, 0, 0x40 followed by the name's
// bytes, so "KV-L v1" gives an 11-byte reply; its first byte is the same 0x11 that device()
// matches in the request.
Bytes identification_reply(const std::string& text) {
  Bytes reply(4 + text.size(), 0x00);
  reply[0] = 0x11;
  reply[3] = 0x40;
  std::copy(text.begin(), text.end(), reply.begin() + 4);
  return reply;
}

// A device that answers identification with `name` and the text request with `text`.
std::function<Bytes(ByteView)> device(const std::string& name, const std::string& text = "") {
  // Captures name and text by value, so the responder stays valid after the caller's strings are
  // gone; it answers only four-byte identification and text requests and KV-R slot frames.
  return [name, text](ByteView request) -> Bytes {
    if (request.size() == 4 && request[0] == 0x11) return identification_reply(name);
    if (request.size() == 4 && request[0] == 0x83) {
      // The text record is padded with 0xFF to 64 bytes: "Office" becomes 6 text bytes and 58
      // bytes of 0xFF, and an empty text is 64 bytes of 0xFF.
      Bytes reply(text.begin(), text.end());
      reply.resize(64, 0xFF);
      return reply;
    }
    // request[3] is the slot asked about, so slot 2 (counted from 0) comes back set, which yields
    // cell_status {false, false, true, false, ...} in SerialChoiceOnKvRProbesCells.
    if (request.size() > 3 && request[0] == 0xFD && request[1] == 0x01) {
      // Slot status: byte 4 is 1 for slot 2 only.
      return kvr::build_frame(0x01, Bytes{0x00, static_cast<Byte>(request[3] == 2 ? 1 : 0)});
    }
    // Any other request gets an empty reply.
    return {};
  };
}

// Members are built in declaration order, so backend and sleeper must stay above link, and link,
// dialogs and trace above fx; moving one below would hand Link or Effects a reference to an
// unbuilt member.
class TopLevel : public ::testing::Test {
 protected:
  TopLevel() : link(backend, sleeper.sleeper()), fx{link, dialogs, fixed_local_time, trace} {
    // Starts from the same image and option lists as start-up, so tests can compare against
    // initial_memory_image() and initial_option_lists().
    app.memory_image = initial_memory_image();
    app.option_lists = initial_option_lists();
  }

  // Every message, top-level or family, goes through the same update step with the fixture's
  // effects.
  void send(const Message& m) { update(app, m, fx); }

  FakeBackend backend;
  testing::RecordingSleeper sleeper;
  Link link;
  FakeDialogs dialogs;
  std::ostringstream trace;
  Effects fx;
  App app;
};

// A ping while keep_alive is false sends and traces nothing; after one toggle, one ping writes the
// single request 01 00 00 00, and the second toggle turns it off again.
TEST_F(TopLevel, KeepAlivePingOnlyWhenEnabled) {
  auto wire = backend.add_port("COM1");
  ASSERT_TRUE(link.open_port("COM1"));

  send(msg::PingKeepAlive{});
  EXPECT_EQ(trace.str(), "");
  EXPECT_TRUE(wire->requests.empty());

  send(msg::ToggleKeepAlive{});
  send(msg::PingKeepAlive{});
  send(msg::ToggleKeepAlive{});
  EXPECT_EQ(trace.str(),
            "переключение режима сохранения соединения: true\n"
            "успешно\n"
            "переключение режима сохранения соединения: false\n");
  ASSERT_EQ(wire->requests.size(), 1u);
  EXPECT_EQ(wire->requests[0], (Bytes{0x01, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(app.keep_alive);
}

// With keep_alive on but no port open, the ping still traces "успешно" yet never sleeps.
TEST_F(TopLevel, KeepAliveWithoutPortPrintsAndSleepsNot) {
  app.keep_alive = true;
  send(msg::PingKeepAlive{});
  EXPECT_EQ(trace.str(), "успешно\n");
  EXPECT_TRUE(sleeper.slept->empty());
}

// Selecting a port opens it, identifies the device and, for a KV-L, reads its text record into
// device_text.
TEST_F(TopLevel, SerialChoiceOnKvLReadsTextRecord) {
  backend.add_port("COM3")->responder = device("KV-L v1", "Office");
  send(msg::SerialChoice{"COM3"});
  EXPECT_EQ(app.selected_port, "COM3");
  EXPECT_TRUE(app.connected);
  EXPECT_EQ(app.device_name, "KV-L v1");
  EXPECT_EQ(app.device_kind, DeviceKind::KvL);
  EXPECT_EQ(app.device_text, "Office");
  // is_connected, identify, read_text.
  EXPECT_EQ(backend.wires["COM3"]->requests.size(), 3u);
}

// Each case first sets the delay of the other family, so the delay after selection can only match
// if selection set it; a silent port ends with the same 150ms as a reader.
TEST_F(TopLevel, SerialChoiceSetsTheReplyDelayOfTheFamilyFound) {
  struct Case {
    const char* name;
    std::optional<std::string> identification;
    const char* delay_before;
    std::chrono::milliseconds delay_after;
  };
  const Case cases[] = {
      {"handle", "KV-L v1", "KV-R", 45ms},
      {"reader after a handle", "KV-R 2.0", "KV-L", 150ms},
      {"silence after a handle", std::nullopt, "KV-L", 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name makes each port distinct, so each case gets a fresh wire with its own waits.
    const std::string port = std::string("COM-") + c.name;
    auto wire = backend.add_port(port);
    if (c.identification) wire->responder = device(*c.identification);
    link.set_reply_delay(c.delay_before);
    send(msg::SerialChoice{port});
    EXPECT_EQ(link.reply_delay(), c.delay_after);
    // Identification itself waits as long as at start-up.
    ASSERT_FALSE(wire->waits.empty());
    // The first wait is identification's and uses kDefaultReplyDelay whatever delay was set
    // before.
    EXPECT_EQ(wire->waits.front(), kDefaultReplyDelay);
  }
}

// A KV-R is not asked for its text record, so device_text keeps the old "kept"; instead each of
// the 8 slots is probed and logged.
TEST_F(TopLevel, SerialChoiceOnKvRProbesCells) {
  backend.add_port("COM4")->responder = device("KV-R 2.0");
  app.device_text = "kept";
  send(msg::SerialChoice{"COM4"});
  EXPECT_EQ(app.device_kind, DeviceKind::KvR);
  EXPECT_EQ(app.device_text, "kept");
  EXPECT_EQ(app.cell_status, (std::array<bool, 8>{false, false, true}));
  EXPECT_NE(trace.str().find("KV-R detected, checking cells...\n"), std::string::npos);
  EXPECT_NE(trace.str().find("Initial cell_status: [false, false, true, false, false, false, "
                             "false, false]\n"),
            std::string::npos);
}

// A port without a responder answers nothing: connected, device_name and device_kind are all
// cleared, even though they were set before.
TEST_F(TopLevel, SerialChoiceOnSilentPortClearsKind) {
  backend.add_port("COM5");
  app.device_kind = DeviceKind::KvL;
  app.connected = true;
  app.device_name = "KV-L";
  send(msg::SerialChoice{"COM5"});
  EXPECT_FALSE(app.connected);
  EXPECT_EQ(app.device_name, std::nullopt);
  EXPECT_EQ(app.device_kind, std::nullopt);
}

// The placeholder entry cannot be opened, so identification goes over COM1, which is already open,
// and takes the same three requests as a KV-L selection.
TEST_F(TopLevel, SerialChoiceOfUnopenablePortIdentifiesOverTheOpenOne) {
  auto wire = backend.add_port("COM1");
  wire->responder = device("KV-L");
  ASSERT_TRUE(link.open_port("COM1"));
  send(msg::SerialChoice{"Порты не найдены"});
  EXPECT_EQ(app.selected_port, "Порты не найдены");
  EXPECT_TRUE(app.connected);
  EXPECT_EQ(app.device_kind, DeviceKind::KvL);
  EXPECT_EQ(wire->requests.size(), 3u);
}

// Refresh replaces only the offered list; the selection and the open port stay, so the ping still
// reaches COM1.
TEST_F(TopLevel, RefreshPortsKeepsSelectionAndOpenPort) {
  auto wire = backend.add_port("COM1");
  ASSERT_TRUE(link.open_port("COM1"));
  app.selected_port = "COM1";
  backend.names = {"COM7"};
  send(msg::RefreshPorts{});
  EXPECT_EQ(app.ports, std::vector<std::string>{"COM7"});
  EXPECT_EQ(app.selected_port, "COM1");
  app.keep_alive = true;
  send(msg::PingKeepAlive{});
  EXPECT_EQ(wire->requests.size(), 1u);  // still the open port

  backend.listing_fails = true;
  send(msg::RefreshPorts{});
  EXPECT_EQ(app.ports, std::vector<std::string>{"Порты не найдены"});
}

// A port given on the command line is one the system may never list (a pseudo-terminal, a
// device it does not enumerate); it stays offered, first, after every refresh. Every port is
// offered by the name the system's list gives (pts/4 for /dev/pts/4), however it was typed or
// listed, and opened by it.
TEST_F(TopLevel, RefreshKeepsOfferingTheGivenPorts) {
  // Expected names come from canonical_port_name, so "/dev/pts/4" and "/dev//ttyS0" are compared
  // in the form the list gives.
  const std::string pty = canonical_port_name("/dev/pts/4");
  const std::string serial = canonical_port_name("/dev//ttyS0");
  backend.add_port(pty)->responder = device("KV-L");
  backend.add_port("COM1");
  backend.names = {"COM1"};
  // The port given on the command line answers as a KV-L and is offered before the listed COM1.
  app = build_app(fx, StartupOptions{{"/dev/pts/4"}, nullptr});
  ASSERT_EQ(app.ports, (std::vector<std::string>{pty, "COM1"}));

  struct Case {
    std::vector<std::string> listed;
    bool listing_fails;
    std::vector<std::string> offered;
  };
  // Listed ports follow the given one; an empty list still offers it; listing it again by path
  // does not repeat it; a failed listing puts the placeholder after it.
  for (const Case& c : {
           Case{{"COM1", "COM5"}, false, {pty, "COM1", "COM5"}},
           Case{{}, false, {pty}},
           Case{{"COM5", "/dev/pts/4"}, false, {pty, "COM5"}},
           Case{{"/dev//ttyS0"}, false, {pty, serial}},
           Case{{}, true, {pty, "Порты не найдены"}},
       }) {
    backend.names = c.listed;
    backend.listing_fails = c.listing_fails;
    send(msg::RefreshPorts{});
    EXPECT_EQ(app.ports, c.offered);
  }
  // No refresh moves the selection away from the given port.
  EXPECT_EQ(app.selected_port, pty);
}

// Choosing a kind by hand only sets device_kind; the open port gets no request.
TEST_F(TopLevel, SetDeviceSendsNothing) {
  auto wire = backend.add_port("COM1");
  ASSERT_TRUE(link.open_port("COM1"));
  send(msg::SetDevice{DeviceKind::KvR});
  EXPECT_EQ(app.device_kind, DeviceKind::KvR);
  EXPECT_TRUE(wire->requests.empty());
}

// The log window opens under no kind, KV-L and KV-R alike, so the counter reaches 3 with nothing
// sent or traced.
TEST_F(TopLevel, ExchangeLogOpensItsWindowUnderEitherKindAndSendsNothing) {
  auto wire = backend.add_port("COM1");
  ASSERT_TRUE(link.open_port("COM1"));
  for (auto kind : {std::optional<DeviceKind>{}, std::optional{DeviceKind::KvL},
                    std::optional{DeviceKind::KvR}}) {
    app.device_kind = kind;
    send(msg::ShowExchangeLog{});
  }
  EXPECT_EQ(dialogs.exchange_log_shown, 3);
  EXPECT_TRUE(wire->requests.empty());
  EXPECT_EQ(trace.str(), "");
}

// kvl_tab starts at 2, so it staying 2 shows the KV-L message was dropped while no kind was set.
TEST_F(TopLevel, ScreenMessagesOfTheOtherFamilyAreDropped) {
  // No kind: a KV-L message is dropped.
  send(msg::KvL{kvl::CardsTab{}});
  EXPECT_EQ(app.kvl_tab, 2);
  // KV-L kind: a KV-R message is dropped, a KV-L message is handled.
  app.device_kind = DeviceKind::KvL;
  send(msg::KvR{kvr::AddCell{}});
  EXPECT_TRUE(app.cells.empty());
  send(msg::KvL{kvl::CardsTab{}});
  EXPECT_EQ(app.kvl_tab, 1);
  // KV-R kind: a KV-L message is dropped, a KV-R message is handled.
  app.device_kind = DeviceKind::KvR;
  send(msg::KvL{kvl::SettingsTab{}});
  EXPECT_EQ(app.kvl_tab, 1);
  send(msg::KvR{kvr::AddCell{}});
  EXPECT_EQ(app.cells.size(), 1u);
  // Top-level messages still reach the top-level step under either kind.
  send(msg::ToggleKeepAlive{});
  EXPECT_TRUE(app.keep_alive);
}

// --- Start-up ------------------------------------------------------------------------------

TEST_F(TopLevel, StartupWithKvLOnSecondPort) {
  // build_app tries ports in list order: silent COM1 is passed over, COM2 answers as a KV-L and is
  // kept with its text, the fixed clock's time and the KV-L reply delay.
  backend.add_port("COM1");
  backend.add_port("COM2")->responder = device("KV-L v1", "Door 1");
  App started = build_app(fx, StartupOptions{});
  EXPECT_EQ(started.selected_port, "COM2");
  EXPECT_TRUE(started.connected);
  EXPECT_EQ(started.device_kind, DeviceKind::KvL);
  EXPECT_EQ(started.device_text, "Door 1");
  EXPECT_EQ(started.ports, (std::vector<std::string>{"COM1", "COM2"}));
  EXPECT_EQ(started.time_text, "14:05:09 21.03.2025");
  EXPECT_EQ(started.kvl_tab, 2);
  EXPECT_EQ(started.memory_image, initial_memory_image());
  EXPECT_EQ(started.option_lists, initial_option_lists());
  EXPECT_EQ(link.reply_delay(), kKvLReplyDelay);
}

// With no device found nothing is selected, yet a port is left open and the delay stays the
// default.
TEST_F(TopLevel, StartupWithoutDevice) {
  backend.add_port("COM1");
  backend.add_port("COM2");
  App started = build_app(fx, StartupOptions{});
  EXPECT_EQ(started.selected_port, std::nullopt);
  EXPECT_FALSE(started.connected);
  EXPECT_EQ(started.device_kind, std::nullopt);
  EXPECT_EQ(started.device_text, std::nullopt);
  // The last port that could be opened stays open.
  EXPECT_TRUE(link.has_port());
  EXPECT_EQ(link.reply_delay(), kDefaultReplyDelay);
}

// A given port that is also listed is offered once, in first place, and selected since it answers.
TEST_F(TopLevel, StartupOffersExtraPortsFirstAndOnce) {
  backend.add_port("COM1");
  backend.add_port("COM2")->responder = device("KV-L");
  App started = build_app(fx, StartupOptions{{"COM2"}, nullptr});
  EXPECT_EQ(started.selected_port, "COM2");
  EXPECT_EQ(started.ports, (std::vector<std::string>{"COM2", "COM1"}));
}

// A failed listing at start-up offers "Нет доступных портов", a different text from refresh's
// "Порты не найдены", after the given port.
TEST_F(TopLevel, StartupWithFailedListingAndExtraPort) {
  const std::string pty = canonical_port_name("/dev/pts/9");
  backend.add_port(pty)->responder = device("KV-R");
  backend.names.clear();
  backend.listing_fails = true;
  App started = build_app(fx, StartupOptions{{"/dev/pts/9"}, nullptr});
  EXPECT_EQ(started.selected_port, pty);
  EXPECT_EQ(started.device_kind, DeviceKind::KvR);
  EXPECT_EQ(started.ports, (std::vector<std::string>{pty, "Нет доступных портов"}));
  // A reader still gets the text record request once.
  const auto& requests = backend.wires[pty]->requests;
  // Counts requests equal to the four-byte 0x83 text request that device() answers; exactly one is
  // expected.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), Bytes{0x83, 0x00, 0x00, 0x40}), 1);
}

}  // namespace
}  // namespace velt

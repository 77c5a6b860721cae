// The serial link through the real Qt backend against simulated devices on pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "sim/kvl_device.hpp"
#include "sim/kvr_device.hpp"
#include "support/served_device.hpp"
#include "utils/identify.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::serve_device;

class SerialLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::core_app(); }

  // The program's own reply delays: a reply of unknown length is whatever arrives within
  // them, and a loaded machine delays a simulator's reply by more than a shortened one.
  testing::SerialRig rig_{20s};
  std::ostringstream trace_;
};

// A device answering every 4-byte request with fixed bytes.
class ScriptedDevice : public sim::Device {
 public:
  explicit ScriptedDevice(Bytes reply) : reply_(std::move(reply)) {}
  Bytes receive(ByteView bytes) override {
    pending_ += bytes.size();
    Bytes out;
    for (; pending_ >= 4; pending_ -= 4) {
      ++handled_;
      out.insert(out.end(), reply_.begin(), reply_.end());
    }
    return out;
  }
  std::size_t requests_handled() const override { return handled_; }

 private:
  Bytes reply_;
  std::size_t pending_ = 0;
  std::size_t handled_ = 0;
};

TEST(PortNames, WindowsDevicePath) {
  EXPECT_EQ(windows_device_path("COM3"), "\\\\.\\COM3");
  EXPECT_EQ(windows_device_path("COM12"), "\\\\.\\COM12");
  EXPECT_EQ(windows_device_path("\\\\.\\COM12"), "\\\\.\\COM12");
  EXPECT_EQ(windows_device_path("\\Device\\Serial0"), "\\Device\\Serial0");
#ifndef _WIN32
  EXPECT_EQ(system_port_name("/dev/pts/4"), "/dev/pts/4");
  EXPECT_EQ(system_port_name("ttyUSB0"), "ttyUSB0");
#endif
}

TEST_F(SerialLinkTest, IdentifiesBothFamilies) {
  auto kvl = serve_device(std::make_shared<sim::KvLDevice>());
  auto kvr = serve_device(std::make_shared<sim::KvRDevice>());
  struct Case {
    std::string port;
    const char* word;
    DeviceKind kind;
  } cases[] = {{kvl.port(), "KV-L", DeviceKind::KvL}, {kvr.port(), "KV-R", DeviceKind::KvR}};
  for (const auto& c : cases) {
    ASSERT_TRUE(rig_.link.open_port(c.port)) << c.port;
    const auto text = identify(rig_.link, trace_);
    ASSERT_TRUE(text.has_value()) << c.word;
    EXPECT_EQ(text->rfind(c.word, 0), 0u) << *text;
    EXPECT_EQ(classify(text), c.kind);
  }
}

TEST_F(SerialLinkTest, AWriteReachesTheDeviceWhole) {
  auto kvl = serve_device(std::make_shared<sim::KvLDevice>());
  ASSERT_TRUE(rig_.link.open_port(kvl.port()));
  Bytes request{0x82, 0x00, 0x00, 0x40};
  for (int i = 0; i < 64; ++i) request.push_back(static_cast<Byte>(0x80 + i));
  // The echo's length is known: the exchange ends as soon as it is complete.
  auto reply = rig_.link.transact(request, 4);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value(), Bytes({0x82, 0x00, 0x00, 0x40}));
  kvl.inspect([&](sim::KvLDevice& device) {
    EXPECT_EQ(Bytes(device.text.begin(), device.text.end()),
              Bytes(request.begin() + 4, request.end()));
    EXPECT_EQ(device.requests.size(), 1u);
  });
}

// The reader's reply to cell 4's status request comes after the exchange's deadline (the
// reply delay, the frame's line time and the margin: 202 ms), but while the next exchange
// (cell 4 asked once more) lets the line fall quiet first (150 ms without a byte), so the late
// frame never joins another reply. The program's own reply delay is used: a reader's exchange ends
// with its frame, so only the silent port and the late reply wait for it.
TEST_F(SerialLinkTest, StartupScanSkipsASilentPortAndProbesTheReadersCells) {
  testing::SerialRig rig(20s);
  auto silent = serve_device(std::make_shared<sim::KvLDevice>(), {.faults = {.silent = true}});
  auto reader = std::make_shared<sim::KvRDevice>();
  reader->cells[2] = Bytes{0x40, 0, 0, 0x18, 0, 1, 0};
  reader->cells[5] = Bytes{0xA0, 0, 0, 0x18, 0, 1, 0};
  reader->set_text("Gate");
  // Requests 1 and 2 identify the reader, 3 to 10 ask slots 0 to 7.
  auto kvr = serve_device(reader, {.faults = {.late_reply = 7, .late_reply_by = 280ms}});

  const ScanResult result = startup_scan(rig.link, trace_, {silent.port(), kvr.port()});

  EXPECT_EQ(result.selected_port, kvr.port());
  EXPECT_EQ(result.kind, DeviceKind::KvR);
  EXPECT_TRUE(result.connected);
  EXPECT_EQ(result.device_text, "Gate");
  EXPECT_EQ(result.cell_status, (CellStatus{false, false, true, false, false, true, false, false}));
  EXPECT_EQ(rig.link.reply_delay(), kDefaultReplyDelay);

  const std::string trace = trace_.str();
  std::string probe = trace.substr(trace.find("KV-R detected, checking cells...\n"));
  probe = probe.substr(0, probe.find("getting text"));
  std::string expected = "KV-R detected, checking cells...\n";
  for (int slot = 0; slot < 8; ++slot) {
    const Bytes request = kvr::build_frame(kvr::CMD_CELL_STATUS, Bytes{static_cast<Byte>(slot)});
    const Byte used = slot == 2 || slot == 5 ? 1 : 0;
    const Bytes reply = sim::KvRDevice::frame(kvr::CMD_CELL_STATUS, Bytes{0x00, used});
    const auto exchange = [&](const Bytes& got) {
      expected += "sent: " + hex2_list(request) + "\nrecv: " + hex2_list(got) + "\n" +
                  std::string(30, '-') + "\n";
      expected += "Cell " + std::to_string(slot) + " response: " + decimal_list(got) + "\n";
    };
    // Slot 4's frame came too late: no reply, so the slot is asked once more on a quiet line.
    if (slot == 4) exchange(Bytes{});
    exchange(reply);
    expected += "Cell " + std::to_string(slot) + " status: " + (used ? "true" : "false") + "\n";
  }
  expected += "Initial cell_status: [false, false, true, false, false, true, false, false]\n";
  EXPECT_EQ(probe, expected);
}

// A frame that comes late, stray bytes before a frame, two frames at once: the reply is
// always the frame that answers the request.
TEST_F(SerialLinkTest, AReadersReplyIsTheFrameThatAnswersTheRequest) {
  testing::SerialRig rig(20s);
  rig.link.set_trace(trace_);
  auto reader = std::make_shared<sim::KvRDevice>();
  reader->cells[1] = Bytes{0x20, 0, 0, 0x18, 0, 1, 0};
  auto status = [](Byte used) {
    return sim::KvRDevice::frame(kvr::CMD_CELL_STATUS, Bytes{0x00, used});
  };
  struct Case {
    const char* name;
    sim::Faults faults;
  } cases[] = {
      {"stray bytes before every frame", {.stray_bytes = 3, .stray_delay = 5ms}},
      {"the first reply late", {.late_reply = 1, .late_reply_by = 280ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = rig.connect(reader, {.bytes_per_second = 3840, .faults = c.faults});
    rig.link.set_reply_delay("KV-R");
    for (Byte slot : {Byte{0}, Byte{1}, Byte{1}, Byte{0}}) {
      const Byte payload[] = {slot};
      auto reply = kvr::reader_request(rig.link, trace_, kvr::CMD_CELL_STATUS, payload);
      ASSERT_TRUE(reply);
      // A late reply reads as none; no reply is ever another slot's.
      if (!reply->empty()) {
        EXPECT_EQ(reply.value(), status(slot == 1 ? 1 : 0));
      }
    }
  }
  const std::string text = trace_.str();
  EXPECT_NE(text.find("Dropped 3 bytes outside a frame\n"), std::string::npos) << text;
}

TEST_F(SerialLinkTest, APortOpenInThisProcessCannotBeOpenedAgain) {
  auto kvl = serve_device(std::make_shared<sim::KvLDevice>());
  { ASSERT_TRUE(rig_.backend.open(kvl.port())); }  // closed again at once
  auto first = rig_.backend.open(kvl.port());
  ASSERT_TRUE(first);
  EXPECT_FALSE(rig_.backend.open(kvl.port()));

  // The same device under another name is the same port.
  const auto alias =
      std::filesystem::temp_directory_path() / ("velt-port-alias-" + std::to_string(::getpid()));
  std::filesystem::remove(alias);
  std::filesystem::create_symlink(kvl.port(), alias);
  EXPECT_FALSE(rig_.backend.open(alias.string()));

  first = fail(TransportError{"closed"});

  // Re-selecting the open port keeps the open one in use.
  ASSERT_TRUE(rig_.link.open_port(alias.string()));
  EXPECT_FALSE(rig_.link.open_port(kvl.port()));
  EXPECT_TRUE(identify(rig_.link, trace_).has_value());
  std::filesystem::remove(alias);
  EXPECT_FALSE(rig_.backend.open("/dev/velt-no-such-port"));
}

TEST_F(SerialLinkTest, ADeviceThatVanishesGivesTransportErrors) {
  // Mid-exchange: the request goes out, the device is gone before it answers.
  auto hangs_up =
      serve_device(std::make_shared<sim::KvLDevice>(), {.faults = {.hang_up_after = 1}});
  // Between exchanges: the line is closed while nothing is pending.
  auto stopped = serve_device(std::make_shared<sim::KvLDevice>());
  struct Case {
    const char* name;
    sim::Served<sim::KvLDevice>& served;
    bool stop;
  } cases[] = {{"hang-up", hangs_up, false}, {"stopped", stopped, true}};
  for (auto& c : cases) {
    ASSERT_TRUE(rig_.link.open_port(c.served.port())) << c.name;
    ASSERT_TRUE(identify(rig_.link, trace_).has_value()) << c.name;
    if (c.stop) c.served.host->stop();
    const Byte read[] = {0x03, 0x00, 0x00, 0x40};
    auto reply = rig_.link.transact(read);
    ASSERT_FALSE(reply) << c.name << " got " << reply->size();
    EXPECT_EQ(reply.error().message, std::strerror(EIO)) << c.name;
    // The dead port has left the slot: later exchanges reach no port.
    EXPECT_FALSE(rig_.link.has_port()) << c.name;
    auto later = rig_.link.transact(read);
    ASSERT_TRUE(later) << c.name;
    EXPECT_TRUE(later->empty()) << c.name;
  }
}

TEST_F(SerialLinkTest, RepliesOfAnyShapeAreHandedBackWhole) {
  Bytes long_text{0x11, 0x00, 0x00, 0x40};
  for (int i = 0; i < 100; ++i) long_text.insert(long_text.end(), {'K', 'V', '-', 'R', ' '});
  struct Case {
    const char* name;
    Bytes reply;
    bool identified;
  } cases[] = {
      {"empty", {}, false},
      {"short", {0x11, 0x00, 0x00}, false},
      {"four bytes", {0x11, 0x00, 0x00, 0x40}, false},
      {"high bytes", Bytes(300, 0xFF), false},
      {"garbage then a word", {0x80, 0xFE, 0x00, 0x13, 0x99, 'K', 'V', '-', 'L', 0xC3}, true},
      {"long", long_text, true},
  };
  for (const auto& c : cases) {
    auto served = serve_device(std::make_shared<ScriptedDevice>(c.reply));
    ASSERT_TRUE(rig_.link.open_port(served.port())) << c.name;
    const Byte request[] = {0x11, 0x00, 0x00, 0x40};
    auto reply = rig_.link.transact(request);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    EXPECT_EQ(reply.value(), c.reply) << c.name;
    EXPECT_EQ(identify(rig_.link, trace_).has_value(), c.identified) << c.name;
  }
}

TEST_F(SerialLinkTest, TheTailOfAShortReplyNeverOpensTheNextOne) {
  auto device = std::make_shared<sim::KvLDevice>();
  for (std::size_t i = 0; i < 0x100; ++i) device->memory[i] = static_cast<Byte>(i);
  // Reads at 0x0040 answer 10 bytes, the last 4 of them 280 ms late: well after the reply's
  // deadline (the program's 150 ms delay, 17 ms of line time, the 50 ms margin) and well
  // before the next exchange's quiet line (150 ms without a byte), however loaded the machine.
  auto kvl = serve_device(device, {.faults = {.short_at_address = 0x0040,
                                              .short_length = 10,
                                              .late_bytes = 4,
                                              .late_pause = 280ms,
                                              .only_request = 0x03}});
  testing::SerialRig rig(20s);
  ASSERT_TRUE(rig.link.open_port(kvl.port()));
  rig.link.set_trace(trace_);

  const Byte short_read[] = {0x03, 0x00, 0x40, 0x40};
  const Bytes on_time(device->memory.begin() + 0x40, device->memory.begin() + 0x46);
  auto first = rig.link.transact(short_read, 64);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value(), on_time);

  // Asked again at once, as a retry is: the late tail comes while the line is let fall quiet,
  // and is dropped.
  auto second = rig.link.transact(short_read, 64);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), on_time);
  EXPECT_EQ(trace_.str(), "Discarded 4 stale bytes before the request\n");

  // Whatever is still waiting is dropped before a request of unknown reply length too.
  kvl.host->await_sent();
  const Byte keep_alive[] = {0x01, 0x00, 0x00, 0x00};
  auto third = rig.link.transact(keep_alive);
  ASSERT_TRUE(third);
  EXPECT_EQ(third.value(), Bytes(std::begin(keep_alive), std::end(keep_alive)));
  EXPECT_EQ(trace_.str(),
            "Discarded 4 stale bytes before the request\n"
            "Discarded 4 stale bytes before the request\n");
}

// The simulator program, started with `args`; its standard output is readable from `out`.
struct Simulator {
  pid_t pid = -1;
  int out = -1;

  static std::optional<Simulator> start(const std::vector<std::string>& args) {
    const char* dir = std::getenv("VELT_BUILD_DIR");
    const std::string program = std::string(dir ? dir : ".") + "/velt-sim";
    if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return Simulator{pid, pipe_fds[0]};
  }

  // The first line it prints; empty when it ends without one.
  std::string first_line() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      char buffer[256];
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // Exit status, or -1 when it ended otherwise.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(SerialLinkTest, SimulatorProgramServesUntilStopped) {
  auto bad = Simulator::start({"--kind", "kv-r", "--no-such-option"});
  if (!bad) GTEST_SKIP() << "velt-sim is not built";
  EXPECT_EQ(bad->wait(), 2);
  const std::pair<const char*, const char*> refused_faults[] = {
      {"--stray", "x"},      {"--stray", "1:2:3:4"},  {"--stray", "1:2:0"},
      {"--drip-after", "x"}, {"--drip-after", "1:0"}, {"--drip-after", "1:2:3"},
      {"--late-reply", "x"}, {"--late-reply", "0:5"}, {"--late-reply", "3"},
  };
  for (const auto& [fault, value] : refused_faults) {
    auto refused = Simulator::start({"--kind", "kv-l", fault, value});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->wait(), 2) << fault << " " << value;
  }
  {
    auto faulty = Simulator::start(
        {"--kind", "kv-l", "--stray", "8:30:5", "--drip-after", "100:20", "--late-reply", "3:200"});
    ASSERT_TRUE(faulty);
    EXPECT_FALSE(faulty->first_line().empty());
    ::kill(faulty->pid, SIGTERM);
    EXPECT_EQ(faulty->wait(), 0);
  }

  auto sim = Simulator::start({"--kind", "kv-r", "--baud-index", "3", "--address", "17", "--pace"});
  ASSERT_TRUE(sim);
  const std::string port = sim->first_line();
  ASSERT_FALSE(port.empty());
  ASSERT_TRUE(rig_.link.open_port(port)) << port;
  // The reply is one frame: the exchange ends when it is complete.
  auto reply = kvr::reader_request(rig_.link, trace_, kvr::CMD_READ_PORT, {});
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 10u);
  EXPECT_EQ((*reply)[8], 3);
  EXPECT_EQ((*reply)[9], 17);

  ::kill(sim->pid, SIGTERM);
  EXPECT_EQ(sim->wait(), 0);
  EXPECT_FALSE(rig_.link.transact(kvr::build_frame(kvr::CMD_READ_PORT, {})));
}

}  // namespace
}  // namespace velt

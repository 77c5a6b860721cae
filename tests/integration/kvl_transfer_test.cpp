// The KV-L memory dump and upload through the update step and the real Qt serial backend,
// against the simulated handle on a pseudo-terminal.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "sim/kvl_device.hpp"
#include "support/block_reads.hpp"
#include "support/fake_dialogs.hpp"
#include "support/served_device.hpp"
#include "update/update.hpp"
#include "utils/backups.hpp"
#include "utils/identify.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/region.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWarning = "Войдите в режим программирования ручки!";

constexpr const char* kMismatchWarning = "Данные в ручке не совпадают с записанными";

// Memory whose PIN fields (offsets 10-15 of every 16 bytes below 0x1000) hold digits 0-9 and
// whose other bytes are never below 0x10 nor erased, with the journal erased from 0x1000: a dump
// reads 65 blocks, and a PIN digit printed in a byte list of the trace stands out.
Bytes pin_memory() {
  Bytes m(32768, 0xFF);
  for (std::size_t i = 0; i < 0x1000; ++i)
    m[i] = static_cast<Byte>(0x10 + (i * 13 + i / 64) % 0xE0);
  for (std::size_t i = 10; i < 0x1000; i += 16) {
    for (std::size_t d = 0; d < 6; ++d) m[i + d] = static_cast<Byte>((i / 16 + d * 3) % 10);
  }
  return m;
}

Bytes settings_and_users(const Bytes& memory) {
  return Bytes(memory.begin(), memory.begin() + 0x1000);
}

// Entries of the trace's byte lists that are one decimal digit. Against pin_memory, only a PIN
// digit prints so (every other byte takes two hexadecimal or decimal digits).
std::size_t pin_digits_in(const std::string& trace) {
  std::size_t count = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream entries(line.substr(open + 1, close - open - 1));
    for (std::string entry; std::getline(entries, entry, ',');) {
      if (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
      if (entry.size() == 1 && entry[0] >= '0' && entry[0] <= '9') ++count;
    }
  }
  return count;
}

// Memory with no byte left erased in the journal, so a dump reads all 512 blocks.
Bytes full_memory() {
  Bytes m(32768);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<Byte>((i * 7 + i / 256) % 251);
  for (std::size_t i = 10; i < 4096; i += 16) {
    for (std::size_t d = 0; d < 6; ++d) m[i + d] = static_cast<Byte>((i / 16 + d) % 10);
  }
  return m;
}

class KvLTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::core_app(); }

  KvLTransfer() {
    app.memory_image = initial_memory_image();
    app.option_lists = initial_option_lists();
    app.device_kind = DeviceKind::KvL;
    app.connected = true;
    app.keep_alive = true;
  }

  sim::Served<sim::KvLDevice> serve(const Bytes& memory, sim::HostOptions options = {}) {
    auto device = std::make_shared<sim::KvLDevice>();
    device->load_memory(memory);
    return rig.connect(device, std::move(options));
  }

  void send(KvLMessage message) { update(app, msg::KvL{std::move(message)}, fx); }
  void send_top(const Message& message) { update(app, message, fx); }

  // A bound against hangs only: a paced dump and upload through stray bytes take some 40 s on
  // a loaded two-core machine, and longer under the sanitizers.
  testing::SerialRig rig{240s, testing::capped_sleep(testing::kTestReplyDelay)};
  testing::FakeDialogs dialogs;
  std::ostringstream trace;
  Effects fx{rig.link, dialogs, system_local_time, trace};
  App app;
};

TEST_F(KvLTransfer, FullDumpEqualsTheDeviceMemory) {
  const Bytes memory = full_memory();
  auto served = serve(memory);
  send(kvl::MemDump{});
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(app.memory_image, memory);
  std::string pin;
  for (std::size_t i = 10; i < 16; ++i) pin += std::to_string(memory[i]);
  EXPECT_EQ(app.admin_pin_text, pin);
  EXPECT_TRUE(app.keep_alive);
  // Only whole blocks are read, every one of them, and nothing is written. On a clean line
  // the dump takes 520 reads (512 blocks and one of each run of 64 once more); a late reply
  // on a loaded machine takes more, each one traced.
  served.inspect([&](sim::KvLDevice& d) {
    EXPECT_EQ(d.memory, memory);
    std::set<std::size_t> blocks;
    for (const Bytes& r : d.requests) {
      ASSERT_EQ(r.size(), 4u);
      ASSERT_EQ(r[0], kvl::KVL_READ_MEMORY);
      ASSERT_EQ(r[3], 64);
      const std::size_t address = r[1] * 256u + r[2];
      ASSERT_EQ(address % 64, 0u);
      blocks.insert(address / 64);
    }
    EXPECT_EQ(blocks.size(), 512u);
    EXPECT_TRUE(testing::reads_accounted_for(d.requests.size(), 512 + 8, trace.str()));
  });
}

TEST_F(KvLTransfer, UploadChangesExactlyTheEditedBytes) {
  // A short journal keeps the dump to 66 blocks.
  Bytes memory = full_memory();
  std::fill(memory.begin() + 0x1040, memory.end(), 0xFF);
  auto served = serve(memory);
  send(kvl::MemDump{});
  ASSERT_EQ(app.memory_image, Bytes(memory.begin(), memory.begin() + 0x1040));

  send(kvl::CardEdited{3, true, "DEADBEEF"});             // offsets 64-73
  send(kvl::CardEdited{200, false, "42"});                // offsets 3226-3231
  send(kvl::SettingsUpdate{0, "Автономный контроллер"});  // offset 0
  send(kvl::AdminPasswdEdited{"975310"});                 // offsets 10-15
  // Changes the upload must not carry: bytes 8-9 and the journal.
  app.memory_image[8] ^= 0xFF;
  app.memory_image[9] ^= 0xFF;
  app.memory_image[0x1000] ^= 0xFF;
  app.memory_image[0x1030] ^= 0xFF;
  const Bytes image = app.memory_image;

  send(kvl::MemUpload{});
  ASSERT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(app.memory_image, image);
  EXPECT_TRUE(app.keep_alive);

  Bytes device_memory;
  served.inspect([&](sim::KvLDevice& d) { device_memory = d.memory; });
  Bytes expected = memory;
  std::copy(image.begin(), image.begin() + 8, expected.begin());
  std::copy(image.begin() + 10, image.begin() + 4096, expected.begin() + 10);
  EXPECT_EQ(device_memory, expected);

  std::set<std::size_t> changed;
  for (std::size_t i = 0; i < memory.size(); ++i) {
    if (device_memory[i] != memory[i]) changed.insert(i);
  }
  std::set<std::size_t> edited;
  for (std::size_t i = 0; i < 4096; ++i) {
    if (i != 8 && i != 9 && image[i] != memory[i]) edited.insert(i);
  }
  EXPECT_EQ(changed, edited);
  EXPECT_TRUE(edited.count(0) && edited.count(64) && edited.count(3226) && edited.count(15));
  for (std::size_t i : changed) EXPECT_TRUE(i < 8 || (i >= 10 && i < 4096)) << i;
}

TEST_F(KvLTransfer, ADeviceVanishingMidDumpLeavesTheImage) {
  auto served = serve(full_memory(), {.faults = {.hang_up_after = 20}});
  app.memory_image[12] = 4;
  const Bytes before = app.memory_image;
  send(kvl::MemDump{});
  // The port's own message, not the programming mode's.
  EXPECT_EQ(dialogs.events,
            (std::vector<std::string>{"wait-open", "wait-close",
                                      "warning:Ошибка COM-порта: " + std::string(strerror(EIO))}));
  EXPECT_EQ(app.memory_image, before);
  EXPECT_EQ(app.admin_pin_text, "004000");
  EXPECT_TRUE(app.keep_alive);
}

TEST_F(KvLTransfer, ATextRecordThatComesLateIsReadAgainAndDoesNotShiftTheNextDump) {
  const Bytes memory = pin_memory();
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(memory);
  device->set_text("Office");
  // The first text record reply comes long after the start-up stopped waiting for it.
  auto served = testing::serve_device(
      device, {.aimed = sim::AimedFault{.prefix = {0x83}, .late_by = 1000ms}});
  rig.link.set_trace(trace);

  const ScanResult scan = startup_scan(rig.link, trace, {served.port()});
  ASSERT_EQ(scan.kind, DeviceKind::KvL);
  // Asked once more on a quiet line, the handle's name is there.
  EXPECT_EQ(scan.device_text, "Office");
  EXPECT_EQ(trace.str().find("error getting text"), std::string::npos) << trace.str();
  served.inspect([](sim::KvLDevice& d) { EXPECT_EQ(d.requests.size(), 4u); });
  // The operator looks at the window; the late record arrives meanwhile.
  served.host->await_sent();

  send(kvl::MemDump{});
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(app.memory_image, settings_and_users(memory));
  EXPECT_NE(trace.str().find("Discarded 64 stale bytes before the request\n"), std::string::npos);
  EXPECT_EQ(pin_digits_in(trace.str()), 0u) << trace.str();
}

TEST_F(KvLTransfer, AnUploadTheHandleDoesNotStoreWarnsAndKeepsTheEditedImage) {
  struct Case {
    const char* name;
    bool ignores_writes;
    std::optional<std::size_t> stores_first;
  };
  const Case cases[] = {
      {"ignores writes", true, std::nullopt},
      {"stores the first 40 bytes of each write", false, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs = testing::FakeDialogs{};
    trace.str("");
    const Bytes memory = pin_memory();
    auto device = std::make_shared<sim::KvLDevice>();
    device->load_memory(memory);
    device->ignores_writes = c.ignores_writes;
    device->stores_first = c.stores_first;
    auto served = rig.connect(device);
    rig.link.set_trace(trace);

    send(kvl::MemDump{});
    ASSERT_EQ(app.memory_image, settings_and_users(memory));
    // User 2's PIN: 0x003A-0x003F, the last bytes of the first user block written.
    send(kvl::CardEdited{2, false, "111111"});  // differs from 369258 in every digit
    const Bytes image = app.memory_image;
    ASSERT_NE(image, settings_and_users(memory));

    send(kvl::MemUpload{});
    EXPECT_EQ(dialogs.events,
              (std::vector<std::string>{"wait-open", "wait-close", "wait-open", "wait-close",
                                        "wait-open", "wait-close",
                                        std::string("warning:") + kMismatchWarning + "\n" +
                                            backups::partly_written_text(std::nullopt)}));
    EXPECT_EQ(app.memory_image, image);
    EXPECT_TRUE(app.keep_alive);
    // The dump, the read before the write, then the one write that differs and the read-back.
    ASSERT_EQ(dialogs.wait_boxes.size(), 3u);
    EXPECT_EQ(dialogs.wait_boxes[2]->progress.back(),
              std::make_pair(1 + kvl::kRegionBlocks, 1 + kvl::kRegionBlocks));
    EXPECT_NE(trace.str().find("Read back after upload differs at 003A-003F\n"), std::string::npos);
    EXPECT_EQ(pin_digits_in(trace.str()), 0u) << trace.str();
  }
}

TEST_F(KvLTransfer, AStreamingDeviceEndsTheExchangeAndTheProgramGoesOn) {
  // A handle that answers the port choice, then streams without pause.
  auto streaming =
      testing::serve_device(std::make_shared<sim::KvLDevice>(), {.faults = {.stream_after = 3}});
  rig.link.set_trace(trace);
  send_top(msg::SerialChoice{streaming.port()});
  ASSERT_EQ(app.device_kind, DeviceKind::KvL);
  const Bytes before = app.memory_image;

  send(kvl::MemDump{});
  // The port is fine and the handle answers: the line is flooded, which is what is said.
  EXPECT_EQ(dialogs.events,
            (std::vector<std::string>{"wait-open", "wait-close",
                                      std::string("warning:") + kvl::kOverlongReplyText}));
  EXPECT_EQ(app.memory_image, before);
  EXPECT_NE(trace.str().find("The device sent more than the 4096 bytes of a reply; the exchange "
                             "was abandoned\n"),
            std::string::npos)
      << trace.str().substr(0, 2000);
  EXPECT_TRUE(app.keep_alive);

  // The program goes on: the next device answers as usual.
  const Bytes memory = pin_memory();
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(memory);
  auto good = testing::serve_device(device);
  send_top(msg::SerialChoice{good.port()});
  ASSERT_EQ(app.device_kind, DeviceKind::KvL);
  send(kvl::MemDump{});
  EXPECT_EQ(app.memory_image, settings_and_users(memory));
}

TEST_F(KvLTransfer, AfterTheHandleIsUnpluggedChoosingItsPortAgainReconnects) {
  // A name the handle keeps when it comes back, as COM5 or /dev/ttyUSB0 does.
  const auto name =
      std::filesystem::temp_directory_path() / ("velt-handle-" + std::to_string(::getpid()));
  std::filesystem::remove(name);
  const Bytes memory = pin_memory();
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(memory);
  auto first = testing::serve_device(device);
  std::filesystem::create_symlink(first.port(), name);
  rig.link.set_trace(trace);
  send_top(msg::SerialChoice{name.string()});
  ASSERT_TRUE(app.connected);

  first.host->stop();  // unplugged
  send(kvl::MemDump{});
  EXPECT_EQ(dialogs.warnings,
            std::vector<std::string>{"Ошибка COM-порта: " + std::string(strerror(EIO))});
  EXPECT_FALSE(rig.link.has_port());  // the dead port left the slot

  // Plugged back in under the same name, and chosen again.
  auto second = testing::serve_device(device);
  std::filesystem::remove(name);
  std::filesystem::create_symlink(second.port(), name);
  send_top(msg::SerialChoice{name.string()});
  EXPECT_TRUE(app.connected);
  EXPECT_EQ(app.device_kind, DeviceKind::KvL);
  send(kvl::MemDump{});
  EXPECT_EQ(app.memory_image, settings_and_users(memory));
  EXPECT_EQ(dialogs.warnings.size(), 1u);
  std::filesystem::remove(name);
}

// The handle at 38400 baud with its real 45 ms reply delay, answering each request after a
// latency (the parameter, in ms).
class KvLAtLineRate : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { testing::core_app(); }

  KvLAtLineRate() {
    app.memory_image = initial_memory_image();
    app.option_lists = initial_option_lists();
    app.device_kind = DeviceKind::KvL;
    app.connected = true;
    rig.link.set_trace(trace);
  }

  void send(KvLMessage message) { update(app, msg::KvL{std::move(message)}, fx); }

  testing::SerialRig rig{240s};  // against hangs: the slowest handle takes a minute under load
  testing::FakeDialogs dialogs;
  std::ostringstream trace;
  Effects fx{rig.link, dialogs, system_local_time, trace};
  App app;
};

TEST_P(KvLAtLineRate, ADumpIsExactOrRefusedAndAnUploadOfItChangesNoByte) {
  const std::chrono::milliseconds latency{GetParam()};
  const Bytes memory = pin_memory();
  auto device = std::make_shared<sim::KvLDevice>();
  device->load_memory(memory);
  auto served = rig.connect(device, {.bytes_per_second = 3840, .latency = latency});
  rig.link.set_reply_delay("KV-L");

  send(kvl::MemDump{});
  if (dialogs.warnings.empty()) {
    EXPECT_EQ(app.memory_image, settings_and_users(memory));
  } else {
    EXPECT_EQ(dialogs.warnings, std::vector<std::string>{kWarning});
    EXPECT_EQ(app.memory_image, initial_memory_image());
  }

  // The upload writes back what was read, then reads it back: the slowest handles only, as
  // it takes some seconds.
  if (dialogs.warnings.empty() && latency >= 30ms) {
    send(kvl::MemUpload{});
    Bytes after;
    served.inspect([&](sim::KvLDevice& d) { after = d.memory; });
    EXPECT_EQ(after, memory);
  }
  EXPECT_EQ(pin_digits_in(trace.str()), 0u) << trace.str();
}

INSTANTIATE_TEST_SUITE_P(Latencies, KvLAtLineRate, ::testing::Values(0, 30, 60, 80),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace velt

namespace velt {
namespace {

// Stray bytes (0xEE) on the line before every ninth reply: how many, how long after the
// request, and whether replies are paced at the line rate.
struct Stray {
  std::size_t bytes;
  int delay_ms;
  bool paced;
};

class KvLWithStrayBytes : public KvLTransfer, public ::testing::WithParamInterface<Stray> {};

TEST_P(KvLWithStrayBytes, TheDumpIsExactOrWarnedAndItsUploadChangesNoByte) {
  const Stray stray = GetParam();
  const Bytes memory = pin_memory();
  auto served = serve(memory, {.bytes_per_second = stray.paced ? 3840u : 0u,
                               .faults = {.stray_bytes = stray.bytes,
                                          .stray_delay = std::chrono::milliseconds(stray.delay_ms),
                                          .stray_every = 9}});
  rig.link.set_trace(trace);

  send(kvl::MemDump{});
  if (!dialogs.warnings.empty()) {
    EXPECT_EQ(dialogs.warnings, std::vector<std::string>{kWarning});
    EXPECT_EQ(app.memory_image, initial_memory_image());
    return;
  }
  ASSERT_EQ(app.memory_image, settings_and_users(memory));
  // The noise was there, and was seen.
  EXPECT_NE(trace.str().find("again: bytes came that may have shifted its blocks"),
            std::string::npos);

  send(kvl::MemUpload{});
  EXPECT_TRUE(dialogs.warnings.empty()) << dialogs.warnings.front();
  Bytes after;
  served.inspect([&](sim::KvLDevice& d) { after = d.memory; });
  EXPECT_EQ(after, memory);
  EXPECT_EQ(pin_digits_in(trace.str()), 0u) << trace.str();
}

INSTANTIATE_TEST_SUITE_P(Noise, KvLWithStrayBytes,
                         ::testing::Values(Stray{1, 0, true}, Stray{8, 30, true},
                                           Stray{1, 0, false}, Stray{8, 0, false},
                                           Stray{8, 10, false}),
                         [](const ::testing::TestParamInfo<Stray>& info) {
                           return std::to_string(info.param.bytes) + "_bytes_after_" +
                                  std::to_string(info.param.delay_ms) + "ms_" +
                                  (info.param.paced ? "paced" : "at_once");
                         });

// Bytes the port delivers later than the 45 ms quiet wait after a run of blocks (a stalled
// adapter, a loaded system; replies paced at the line rate), but in turn, before the next
// reply: a stray byte before a reply whose last byte, pushed out by it, comes 70 or 120 ms late; or
// a short reply whose rest comes 200 ms late, after it was asked again. Either shifts the replies
// after it, which must never be kept: not by the dump, not by the upload's read-back (which
// would report a false difference).
TEST_F(KvLTransfer, BytesThatComeAfterTheQuietWaitNeverPassAsData) {
  struct Case {
    const char* name;
    std::uint16_t address;
    std::size_t nth;  // 1: the dump's read of the block, 2: the read-back's
    std::size_t stray;
    std::size_t held_back;
    std::chrono::milliseconds held_back_by;
  };
  const Case cases[] = {
      {"the dump: a stray byte before the last block of a run", 0x0FC0, 1, 1, 1, 70ms},
      {"the dump: a short reply in the middle of a run", 0x0800, 1, 0, 4, 200ms},
      {"the read-back: a stray byte before its last block", 0x0FC0, 2, 1, 1, 120ms},
  };
  const Bytes memory = pin_memory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.memory_image = initial_memory_image();
    dialogs.warnings.clear();
    trace.str("");
    rig.link.set_trace(trace);
    auto served =
        serve(memory, {.bytes_per_second = 3840,
                       .aimed = sim::AimedFault{.prefix = {0x03, static_cast<Byte>(c.address >> 8),
                                                           static_cast<Byte>(c.address & 0xFF)},
                                                .nth = c.nth,
                                                .stray = c.stray,
                                                .held_back = c.held_back,
                                                .held_back_by = c.held_back_by}});
    send(kvl::MemDump{});
    EXPECT_TRUE(dialogs.warnings.empty());
    EXPECT_EQ(app.memory_image, settings_and_users(memory));
    if (c.nth == 2) {
      send(kvl::MemUpload{});
      EXPECT_TRUE(dialogs.warnings.empty()) << dialogs.warnings.front();
      served.inspect([&](sim::KvLDevice& d) { EXPECT_EQ(d.memory, memory); });
    }
    EXPECT_EQ(pin_digits_in(trace.str()), 0u) << trace.str();
  }
}

// A handle that answers no more and sends one byte every 3 ms: every wait still ends, and
// the dump fails with its warning within a few seconds: the line never falls quiet (or, should
// a loaded machine hold the bytes back a while, the block never comes whole).
TEST_F(KvLTransfer, ADumpFromADrippingHandleEndsWithItsWarning) {
  auto served = serve(pin_memory(), {.faults = {.drip_after = 0, .drip_every = 3ms}});
  rig.link.set_trace(trace);
  app.memory_image[12] = 4;
  const Bytes before = app.memory_image;
  send(kvl::MemDump{});
  // The line is restless, or the blocks never come whole; neither is a silent handle.
  ASSERT_EQ(dialogs.warnings.size(), 1u);
  EXPECT_TRUE(dialogs.warnings[0] == kvl::kLineNotQuietText ||
              dialogs.warnings[0].starts_with("Ручка отвечает не целиком"))
      << dialogs.warnings[0];
  EXPECT_EQ(app.memory_image, before);
  const std::string text = trace.str();
  EXPECT_TRUE(text.find(restless_line_text(testing::kTestReplyDelay + line_time(kReplyCap))) !=
                  std::string::npos ||
              text.find("Retrying 0000: prev got") != std::string::npos)
      << text;
  EXPECT_TRUE(rig.link.has_port());
}

}  // namespace
}  // namespace velt

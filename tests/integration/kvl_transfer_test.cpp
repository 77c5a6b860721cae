// The KV-L memory dump and upload through the update step and the real Qt serial backend,
// against the simulated handle on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

#include "sim/kvl_device.hpp"
#include "support/fake_dialogs.hpp"
#include "support/served_device.hpp"
#include "update/update.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWarning = "Войдите в режим программирования ручки!";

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

  // A reply delay shorter than the handle's 45 ms keeps the 512-block dump quick; unpaced
  // 64-byte replies over a pseudo-terminal arrive well within it.
  testing::SerialRig rig{60s, testing::capped_sleep(15ms)};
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
  served.inspect([](sim::KvLDevice& d) { EXPECT_EQ(d.requests.size(), 512u); });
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
  EXPECT_EQ(dialogs.events, (std::vector<std::string>{"wait-open", "wait-close",
                                                      std::string("warning:") + kWarning}));
  EXPECT_EQ(app.memory_image, before);
  EXPECT_EQ(app.admin_pin_text, "004000");
  EXPECT_TRUE(app.keep_alive);
}

}  // namespace
}  // namespace velt

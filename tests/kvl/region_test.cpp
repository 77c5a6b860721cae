// Changing the settings block and the user table of the simulated handle by what differs:
// the region read, the writes chosen by the bytes that differ, and the read-back.
#include "utils/kv_l/region.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kvl/kvl_fixture.hpp"
#include "sim/kvl_device.hpp"
#include "support/fake_serial.hpp"

namespace velt::kvl {
namespace {

using testing::FakeBackend;
using testing::FakeWire;
using testing::RecordingSleeper;

using testing::address_of;
using testing::pattern;

// A handle on a fake port; `short_replies` cuts the answers to reads at an address, one length
// per request there.
struct Region : ::testing::Test {
  FakeBackend backend;
  RecordingSleeper sleeper;
  Link link{backend, sleeper.sleeper()};
  std::shared_ptr<FakeWire> wire = backend.add_port("COM1");
  sim::KvLDevice device;
  std::map<std::size_t, std::vector<std::size_t>> short_replies;
  std::optional<std::size_t> fail_after;
  std::ostringstream trace;

  void SetUp() override {
    FakeWire* w = wire.get();
    wire->responder = [this, w](ByteView request) {
      Bytes reply = device.receive(request);
      if (fail_after && w->requests.size() == *fail_after) w->fail_write = TransportError{"gone"};
      auto& lengths = short_replies[address_of(request)];
      if (request[0] == KVL_READ_MEMORY && !lengths.empty()) {
        reply.resize(lengths.front());
        lengths.erase(lengths.begin());
      }
      return reply;
    };
    ASSERT_TRUE(link.open_port("COM1"));
    device.memory = pattern(kMemorySize, 5);
  }

  std::vector<Bytes> writes_sent() const {
    std::vector<Bytes> writes;
    for (const auto& r : wire->requests) {
      if (r[0] == KVL_WRITE_MEMORY) writes.push_back(r);
    }
    return writes;
  }
};

TEST(ChangedWrites, OnlyTheExchangesWhoseBytesDiffer) {
  struct Case {
    const char* name;
    std::vector<std::size_t> changed;
    std::vector<RegionWrite> writes;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"bytes 8-9 are the device's own", {8, 9}, {}},
      {"settings", {3}, {{0x0000, 8}}},
      {"administrator PIN", {15}, {{0x000A, 6}}},
      {"first and last byte of the first user block", {0x10, 0x3F}, {{0x0010, 48}}},
      {"two user blocks and the settings",
       {0x40, 0x0FFF, 0},
       {{0x0000, 8}, {0x0040, 48}, {0x0FD0, 48}}},
      {"the journal is never written", {0x1000}, {}},
  };
  const Bytes current = pattern(kRegionSize + 64, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wanted = current;
    for (std::size_t at : c.changed) wanted[at] ^= 0x55;
    EXPECT_EQ(changed_writes(current, wanted), c.writes);
  }
  // A short region counts as erased past its end.
  Bytes erased_tail(kRegionSize, 0xFF);
  erased_tail[0x20] = 0x01;
  EXPECT_EQ(changed_writes(Bytes(16, 0xFF), erased_tail), (std::vector<RegionWrite>{{0x0010, 48}}));
}

// What the question before a write says differs between the region read with the data and
// the handle's now: the text record, the number of users or which slots, the settings.
TEST(RegionDifference, TextUsersAndSettingsInAFewWords) {
  Bytes before(kRegionSize, 0xFF);
  std::fill_n(before.begin(), 16, Byte{0});
  for (std::size_t slot = 0; slot < 3; ++slot) before[16 + 16 * slot] = static_cast<Byte>(slot);
  auto with = [&](std::function<void(Bytes&)> edit) {
    Bytes b = before;
    edit(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes now;
    std::optional<std::string> text_before;
    std::optional<std::string> text_now;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the same", before, "Склад", "Склад", ""},
      {"text unknown on one side", before, "Склад", std::nullopt, ""},
      {"another text", before, "Склад", "Офис", "другой текст ручки («Офис»)"},
      {"a user more",
       with([](Bytes& b) { b[16 + 16 * 7] = 1; }),
       {},
       {},
       "пользователей 4, а не 3"},
      {"a user gone",
       with([](Bytes& b) { std::fill_n(b.begin() + 16, 16, Byte{0xFF}); }),
       {},
       {},
       "пользователей 2, а не 3"},
      {"one user changed",
       with([](Bytes& b) { b[16 + 16 * 2 + 12] = 9; }),
       {},
       {},
       "пользователь в строке 3"},
      {"six users changed",
       with([](Bytes& b) {
         for (std::size_t slot = 0; slot < 3; ++slot) b[16 + 16 * slot] = 0x77;
         for (std::size_t slot = 100; slot < 103; ++slot) {
           b[16 + 16 * slot] = 0x77;
         }
       }),
       {},
       {},
       "пользователей 6, а не 3"},
      {"the same count, slots moved",
       with([](Bytes& b) {
         for (std::size_t slot = 0; slot < 3; ++slot) {
           std::fill_n(b.begin() + 16 + 16 * slot, 16, Byte{0xFF});
           b[16 + 16 * (slot + 10)] = 5;
         }
       }),
       {},
       {},
       "пользователи в строках 1, 2, 3, 11, 12 и ещё 1"},
      {"the handle's own bytes 8-9", with([](Bytes& b) { b[9] = 0x42; }), {}, {}, "настройки"},
      {"all of it", with([](Bytes& b) {
         b[12] = 1;
         b[16 + 16 * 254] = 3;
       }),
       "Склад", "Офис", "другой текст ручки («Офис»), пользователей 4, а не 3, настройки"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RegionDifference d = region_difference(before, c.now, c.text_before, c.text_now);
    EXPECT_EQ(d.any(), !c.text.empty());
    EXPECT_EQ(difference_text(d, c.text_now), c.text);
  }
  // A short region reads as erased past its end.
  EXPECT_FALSE(region_difference(Bytes(before.begin(), before.begin() + 64), before).any());
}

TEST_F(Region, ReadsTheRegionAsTheDumpDoes) {
  short_replies[0x0040] = {10, 63};
  std::vector<std::pair<std::size_t, std::size_t>> progress;

  auto read = read_region(link, trace, [&](std::size_t done, std::size_t total) {
    progress.emplace_back(done, total);
  });

  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Bytes(device.memory.begin(), device.memory.begin() + kRegionSize));
  // 64 blocks, the short one asked twice more. The rest of its short replies never came, so
  // it might still come and shift a block: the region is read again in runs of 8, 16, 32 and
  // 8 blocks, and one block of each run once more. Nothing of the journal.
  EXPECT_EQ(wire->requests.size(), kRegionBlocks + 2 + kRegionBlocks + 4);
  EXPECT_NE(trace.str().find("Retrying 0040: prev got 10 bytes"), std::string::npos);
  EXPECT_EQ(progress.back(), std::make_pair(kRegionBlocks, kRegionBlocks));

  // A block that never comes whole fails the read.
  short_replies[0x0080] = std::vector<std::size_t>(kDumpRetries + 1, 10);
  EXPECT_FALSE(read_region(link, trace));
}

TEST_F(Region, AOneUserChangeSendsOneWriteAndReadsTheWholeRegionBack) {
  const Bytes before = device.memory;
  Bytes wanted(before.begin(), before.begin() + kRegionSize);
  // A user's PIN digits in the block at 0x0070.
  std::fill_n(wanted.begin() + 0x9A, 6, Byte{0x0B});
  const auto writes = changed_writes(ByteView(before).first(kRegionSize), wanted);
  ASSERT_EQ(writes, (std::vector<RegionWrite>{{0x0070, 48}}));
  std::size_t written = 0, checked = 0;

  ASSERT_TRUE(write_region_changes(link, trace, wanted, writes,
                                   {[&](std::size_t d, std::size_t) { written = d; },
                                    [&](std::size_t d, std::size_t) { checked = d; }}));

  const auto sent = writes_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 4), (Bytes{0x02, 0x00, 0x70, 0x30}));
  EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].end()),
            Bytes(wanted.begin() + 0x70, wanted.begin() + 0xA0));
  EXPECT_EQ(wire->requests.size(), 1 + kRegionBlocks + 1);  // and 0x0000 once more
  Bytes expected = before;
  std::copy(wanted.begin(), wanted.end(), expected.begin());
  EXPECT_EQ(device.memory, expected);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(checked, kRegionBlocks);
  // Writes are traced by address and length only: no PIN digit is shown.
  EXPECT_NE(trace.str().find("Writing 0070: 48 bytes\n"), std::string::npos);
  EXPECT_EQ(trace.str().find("B, B"), std::string::npos);
  EXPECT_TRUE(trace.str().ends_with("Обновление данных ручки..\n"));
}

TEST_F(Region, AHandleThatKeepsNothingOrLosesThePortFails) {
  Bytes wanted(device.memory.begin(), device.memory.begin() + kRegionSize);
  wanted[0x0041] ^= 0xFF;
  wanted[2] ^= 0xFF;
  const auto writes = changed_writes(ByteView(device.memory).first(kRegionSize), wanted);

  device.ignores_writes = true;
  auto ignored = write_region_changes(link, trace, wanted, writes);
  ASSERT_FALSE(ignored);
  ASSERT_TRUE(std::holds_alternative<UploadMismatch>(ignored.error()));
  EXPECT_EQ(std::get<UploadMismatch>(ignored.error()).addresses,
            (std::vector<std::size_t>{2, 0x0041}));

  // A port lost after the first write stops the change there.
  wire->requests.clear();
  fail_after = 1;
  auto lost = write_region_changes(link, trace, wanted, writes);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(std::holds_alternative<ProtocolFailure>(lost.error()));
  EXPECT_EQ(wire->requests.size(), 1u);
}

}  // namespace
}  // namespace velt::kvl

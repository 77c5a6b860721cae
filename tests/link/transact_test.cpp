// The serial link's exchange: chunked reads, the reply delay, port replacement and locking.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>

#include "support/fake_serial.hpp"
#include "utils/serial.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeWire;
using testing::RecordingSleeper;

Bytes counting(std::size_t n) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), Byte{0});
  return bytes;
}

struct LinkFixture : ::testing::Test {
  FakeBackend backend;
  RecordingSleeper sleeper;
  Link link{backend, sleeper.sleeper()};

  std::shared_ptr<FakeWire> open(const std::string& name) {
    auto wire = backend.add_port(name);
    EXPECT_TRUE(link.open_port(name));
    return wire;
  }
};

TEST_F(LinkFixture, ReadsInChunksUntilAShortRead) {
  struct Case {
    std::size_t reply_size;
    std::size_t reads;
  };
  for (const Case c : {Case{0, 1}, Case{5, 1}, Case{15, 1}, Case{16, 2}, Case{17, 2}, Case{64, 5},
                       Case{1000, 63}}) {
    SCOPED_TRACE(c.reply_size);
    auto wire = open("COM" + std::to_string(c.reply_size));
    wire->responder = [&](ByteView) { return counting(c.reply_size); };

    auto reply = link.transact(Bytes{0x03, 0x00, 0x00, 0x40});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.value(), counting(c.reply_size));
    EXPECT_EQ(wire->reads.size(), c.reads);
    for (std::size_t asked : wire->reads) EXPECT_EQ(asked, kReadChunk);
  }
}

TEST_F(LinkFixture, WritesTheRequestOnceAndSleepsTheDelayBeforeReading) {
  auto wire = open("COM1");
  const Bytes request{0x11, 0x00, 0x00, 0x40};
  ASSERT_TRUE(link.transact(request));
  EXPECT_EQ(wire->requests, std::vector<Bytes>{request});
  EXPECT_EQ(*sleeper.slept, std::vector<std::chrono::milliseconds>{150ms});
}

TEST_F(LinkFixture, NoPortGivesAnEmptyReplyWithoutSleeping) {
  auto reply = link.transact(Bytes{0x11, 0x00, 0x00, 0x40});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply.value().empty());
  EXPECT_TRUE(sleeper.slept->empty());
  EXPECT_FALSE(link.has_port());
}

TEST_F(LinkFixture, LateBytesOpenTheNextReply) {
  auto wire = open("COM1");
  wire->responder = [](ByteView) { return Bytes{0xA1, 0xA2}; };
  ASSERT_EQ(link.transact(Bytes{0x01}).value(), (Bytes{0xA1, 0xA2}));

  // Bytes that arrive after the exchange ended stay in the receive buffer.
  wire->incoming.insert(wire->incoming.end(), {0x77, 0x78});
  EXPECT_EQ(link.transact(Bytes{0x02}).value(), (Bytes{0x77, 0x78, 0xA1, 0xA2}));
}

TEST_F(LinkFixture, ReadErrorDropsThePartialReply) {
  auto wire = open("COM1");
  wire->responder = [](ByteView) { return counting(20); };
  wire->fail_read_at = 1;  // the first chunk of 16 arrives, the second read fails

  auto reply = link.transact(Bytes{0x03, 0x00, 0x00, 0x40});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), TransportError{"read failed"});
}

TEST_F(LinkFixture, WriteOrDrainFailureIsAnErrorBeforeAnyRead) {
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "drain" : "write");
    auto wire = open(drain ? "COM-drain" : "COM-write");
    (drain ? wire->fail_drain : wire->fail_write) = TransportError{"device gone"};
    sleeper.slept->clear();

    auto reply = link.transact(Bytes{0x01, 0x00, 0x00, 0x00});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "device gone");
    EXPECT_TRUE(wire->reads.empty());
    EXPECT_TRUE(sleeper.slept->empty());
  }
}

TEST_F(LinkFixture, FailedOpenKeepsThePreviousPort) {
  auto first = open("COM1");
  backend.add_port("COM2");
  backend.refuse["COM2"] = true;

  auto opened = link.open_port("COM2");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "cannot open COM2");
  EXPECT_FALSE(link.open_port("COM9"));  // not present at all

  ASSERT_TRUE(link.transact(Bytes{0x01}));
  EXPECT_EQ(first->requests.size(), 1u);
  EXPECT_TRUE(backend.wires["COM2"]->requests.empty());
}

TEST_F(LinkFixture, OpeningAnotherPortReplacesTheSlot) {
  auto first = open("COM1");
  auto second = open("COM2");
  ASSERT_TRUE(link.transact(Bytes{0x01}));
  EXPECT_TRUE(first->requests.empty());
  EXPECT_EQ(second->requests.size(), 1u);
}

TEST_F(LinkFixture, ReplyDelayFollowsTheKindText) {
  struct Case {
    const char* text;
    std::chrono::milliseconds delay;
  };
  auto wire = open("COM1");
  EXPECT_EQ(link.reply_delay(), 150ms);
  for (const Case c : {Case{"KV-L", 45ms}, Case{"KV-R", 150ms}, Case{"xx KV-L 2.1", 45ms},
                       Case{"", 150ms}, Case{"kv-l", 150ms}, Case{"KV-LKV-R", 45ms}}) {
    SCOPED_TRACE(c.text);
    link.set_reply_delay(c.text);
    EXPECT_EQ(link.reply_delay(), c.delay);
    sleeper.slept->clear();
    ASSERT_TRUE(link.transact(Bytes{0x01}));
    EXPECT_EQ(*sleeper.slept, std::vector<std::chrono::milliseconds>{c.delay});
  }
}

// While an exchange waits for its reply it holds the port, but not the delay: another user of
// the port waits for the exchange to end, while the delay can be read and changed meanwhile
// (a delay lock held across the port lock in the other order could deadlock).
TEST(LinkLocking, ExchangeHoldsThePortButNotTheDelayWhileWaiting) {
  FakeBackend backend;
  auto wire = backend.add_port("COM1");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> sleeping;

  Link link(backend, [&](std::chrono::milliseconds) {
    sleeping.set_value();
    released.wait_for(5s);
  });
  ASSERT_TRUE(link.open_port("COM1"));

  auto exchange = std::async(std::launch::async, [&] { return link.transact(Bytes{0x01}); });
  ASSERT_EQ(sleeping.get_future().wait_for(5s), std::future_status::ready);

  auto delay_change = std::async(std::launch::async, [&] {
    link.set_reply_delay("KV-L");
    return link.reply_delay();
  });
  EXPECT_EQ(delay_change.wait_for(5s), std::future_status::ready);

  auto port_user = std::async(std::launch::async, [&] { return link.has_port(); });
  EXPECT_EQ(port_user.wait_for(100ms), std::future_status::timeout);

  release.set_value();
  ASSERT_EQ(exchange.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(exchange.get());
  ASSERT_EQ(port_user.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(port_user.get());
  EXPECT_EQ(delay_change.get(), 45ms);
}

}  // namespace
}  // namespace velt

// The serial link's exchange: stale bytes dropped, replies by delay or by length, the reply
// ceiling, port replacement and loss, and locking.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <sstream>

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

TEST_F(LinkFixture, AReplyOfUnknownLengthIsWhatCameWithinTheDelayUpToTheCap) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{64},
                                 std::size_t{1000}, kReplyCap}) {
    SCOPED_TRACE(size);
    auto wire = open("COM" + std::to_string(size));
    wire->responder = [&](ByteView) { return counting(size); };

    auto reply = link.transact(Bytes{0x11, 0x00, 0x00, 0x40});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.value(), counting(size));
    // The delay is waited through the port, never slept.
    ASSERT_FALSE(wire->waits.empty());
    EXPECT_EQ(wire->waits.front(), 150ms);
    EXPECT_TRUE(sleeper.slept->empty());
  }
}

TEST_F(LinkFixture, AStreamPastTheCapEndsTheExchangeButKeepsThePort) {
  std::ostringstream trace;
  link.set_trace(trace);
  auto wire = open("COM1");
  wire->responder = [](ByteView) { return counting(kReplyCap + 1); };

  auto reply = link.transact(Bytes{0x11, 0x00, 0x00, 0x40});
  ASSERT_FALSE(reply);
  const std::string text =
      "The device sent more than the 4096 bytes of a reply; the exchange "
      "was abandoned";
  EXPECT_EQ(reply.error().message, text);
  EXPECT_EQ(trace.str(), text + "\n");
  EXPECT_TRUE(wire->incoming.empty());  // what came is dropped
  EXPECT_TRUE(link.has_port());

  // A device that never falls quiet before a reply of known length fails the same way.
  wire->responder = [](ByteView) { return Bytes{}; };
  for (int i = 0; i < 10; ++i) wire->arriving.push_back(counting(1000));
  reply = link.transact(Bytes{0x03, 0x00, 0x00, 0x40}, 64);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, text);
  EXPECT_TRUE(wire->requests.size() == 1u);  // never sent
}

TEST_F(LinkFixture, StaleBytesAreDroppedBeforeEveryRequestAndTraced) {
  std::ostringstream trace;
  link.set_trace(trace);
  auto wire = open("COM1");
  wire->responder = [](ByteView) { return Bytes{0xA1, 0xA2}; };
  ASSERT_EQ(link.transact(Bytes{0x01}).value(), (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(trace.str(), "");

  // Bytes that arrived after the exchange ended never open the next reply.
  wire->incoming.insert(wire->incoming.end(), {0x77, 0x78});
  EXPECT_EQ(link.transact(Bytes{0x02}).value(), (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(trace.str(), "Discarded 2 stale bytes before the request\n");
}

TEST_F(LinkFixture, AReplyOfKnownLengthEndsWithItsLastByte) {
  auto wire = open("COM1");
  link.set_reply_delay("KV-L");
  wire->responder = [](ByteView) { return counting(10); };
  wire->arriving = {Bytes(30, 0x10), Bytes(24, 0x20), Bytes(5, 0x30)};

  auto reply = link.transact(Bytes{0x03, 0x00, 0x00, 0x40}, 64);
  ASSERT_TRUE(reply);
  Bytes expected = counting(10);
  expected.insert(expected.end(), 30, 0x10);
  expected.insert(expected.end(), 24, 0x20);
  EXPECT_EQ(reply.value(), expected);
  // No read asked for a byte past the reply, and none waited beyond its deadline: the delay,
  // 64 bytes at 38400 baud (17 ms) and the margin.
  for (std::size_t asked : wire->reads) EXPECT_LE(asked, 64u);
  EXPECT_EQ(line_time(64), 17ms);
  EXPECT_EQ(wire->waits.front(), 45ms + 17ms + kReplyMargin);
  EXPECT_EQ(wire->arriving.size(), 1u);  // the wait stopped once the reply was whole
}

TEST_F(LinkFixture, AfterAShortReplyTheNextStartsOnAQuietLine) {
  std::ostringstream trace;
  link.set_trace(trace);
  auto wire = open("COM1");
  link.set_reply_delay("KV-L");
  wire->responder = [](ByteView) { return counting(40); };

  auto first = link.transact(Bytes{0x03, 0x00, 0x00, 0x40}, 64);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 40u);

  // The tail of the short reply comes while the link waits for the line to fall quiet.
  wire->responder = [](ByteView) { return counting(64); };
  wire->arriving = {Bytes(24, 0xEE)};
  wire->waits.clear();
  auto second = link.transact(Bytes{0x03, 0x00, 0x00, 0x40}, 64);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), counting(64));
  EXPECT_EQ(trace.str(), "Discarded 24 stale bytes before the request\n");
  // Quiet means a whole reply delay without a byte, after the tail.
  ASSERT_GE(wire->waits.size(), 2u);
  EXPECT_EQ(wire->waits[0], 45ms);
  EXPECT_EQ(wire->waits[1], 45ms);
  EXPECT_EQ(wire->requests.size(), 2u);
}

TEST_F(LinkFixture, AByteBeyondAKnownLengthMakesAnOverlongReplyAndTheNextStartsQuiet) {
  std::ostringstream trace;
  link.set_trace(trace);
  auto wire = open("COM1");
  link.set_reply_delay("KV-L");
  wire->responder = [](ByteView) { return counting(65); };
  auto reply = link.transact(Bytes{0x03, 0x00, 0x00, 0x40}, 64);
  ASSERT_TRUE(reply);
  // Only one byte past the length is collected: enough to tell the reply is not the one asked.
  EXPECT_EQ(reply->size(), 65u);
  EXPECT_TRUE(link.has_port());

  // The retry waits for a quiet line, drops the rest, and gets the whole block alone.
  wire->responder = [](ByteView) { return counting(64); };
  wire->arriving = {Bytes(7, 0xEE)};
  wire->waits.clear();
  EXPECT_EQ(link.transact(Bytes{0x03, 0x00, 0x00, 0x40}, 64).value(), counting(64));
  EXPECT_EQ(trace.str(), "Discarded 7 stale bytes before the request\n");
  ASSERT_GE(wire->waits.size(), 2u);
  EXPECT_EQ(wire->waits[0], 45ms);
}

// A reply that is one frame: FD, a byte, a length byte L, then L bytes, the last two a check
// (here: both 0xCC).
const FramedReply kFrame{
    0xFD,
    [](ByteView f) { return f.size() >= 5 && f[f.size() - 1] == 0xCC && f[f.size() - 2] == 0xCC; }};

TEST_F(LinkFixture, AFramedReplyEndsWithItsFrameAndATimedOutOneLeavesTheLineToFallQuiet) {
  auto wire = open("COM1");
  const Bytes frame{0xFD, 0x01, 0x04, 0x00, 0x01, 0xCC, 0xCC};
  wire->responder = [&](ByteView) { return frame; };
  wire->arriving = {Bytes{0x77}};  // would come only if the link waited beyond the frame

  auto reply = link.transact(Bytes{0xFD, 0x01}, kFrame);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value(), frame);
  // The header first, then what its length byte says is left; never a byte past the frame.
  EXPECT_EQ(wire->reads, (std::vector<std::size_t>{5, 2, kReplyCap}));
  EXPECT_EQ(wire->waits.front(), 150ms + line_time(5) + kReplyMargin);
  EXPECT_EQ(wire->waits[1], 150ms + line_time(7) + kReplyMargin);
  EXPECT_EQ(wire->arriving.size(), 1u);
  EXPECT_EQ(link.dropped_bytes(), 0u);

  // No frame by the deadline: the reply is empty, and the next exchange first waits for the
  // line to fall quiet, dropping the late frame, counted.
  wire->responder = [](ByteView) { return Bytes{}; };
  wire->arriving.clear();
  EXPECT_TRUE(link.transact(Bytes{0xFD, 0x01}, kFrame).value().empty());
  wire->responder = [&](ByteView) { return frame; };
  wire->arriving = {frame};
  wire->waits.clear();
  EXPECT_EQ(link.transact(Bytes{0xFD, 0x01}, kFrame).value(), frame);
  EXPECT_EQ(wire->waits.front(), 150ms);  // the quiet wait
  EXPECT_EQ(link.dropped_bytes(), frame.size());
}

TEST_F(LinkFixture, AwaitQuietCountsAndTracesWhatCame) {
  std::ostringstream trace;
  link.set_trace(trace);
  EXPECT_EQ(link.await_quiet().value(), 0u);  // no port: nothing to wait for
  auto wire = open("COM1");
  link.set_reply_delay("KV-L");
  wire->arriving = {Bytes(3, 0xEE), Bytes(2, 0xEE)};
  EXPECT_EQ(link.await_quiet().value(), 5u);
  EXPECT_EQ(link.dropped_bytes(), 5u);
  EXPECT_EQ(trace.str(), "Discarded 5 bytes while waiting for a quiet line\n");
  EXPECT_EQ(wire->waits, (std::vector<std::chrono::milliseconds>{45ms, 45ms, 45ms}));
  EXPECT_EQ(restless_line_text(1112ms),
            "The line did not fall quiet within 1112 ms; the exchange was abandoned");
}

TEST_F(LinkFixture, APortErrorEmptiesTheSlotSoTheSameNameOpensAfresh) {
  struct Case {
    const char* name;
    void (*arm)(FakeWire&);
  };
  const Case cases[] = {
      {"read", [](FakeWire& w) { w.fail_read_at = w.read_count + 1; }},
      {"write", [](FakeWire& w) { w.fail_write = TransportError{"read failed"}; }},
      {"drain", [](FakeWire& w) { w.fail_drain = TransportError{"read failed"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = open(c.name);
    wire->responder = [](ByteView) { return counting(20); };
    c.arm(*wire);

    auto reply = link.transact(Bytes{0x03, 0x00, 0x00, 0x40});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), TransportError{"read failed"});
    EXPECT_FALSE(link.has_port());
    // No port: an empty reply, as before any port was chosen.
    EXPECT_TRUE(link.transact(Bytes{0x01}).value().empty());

    wire->fail_write.reset();
    wire->fail_drain.reset();
    wire->fail_read_at.reset();
    ASSERT_TRUE(link.open_port(c.name));
    EXPECT_EQ(link.transact(Bytes{0x01}).value(), counting(20));
  }
}

TEST_F(LinkFixture, WriteOrDrainFailureIsAnErrorBeforeAnyRead) {
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "drain" : "write");
    auto wire = open(drain ? "COM-drain" : "COM-write");
    (drain ? wire->fail_drain : wire->fail_write) = TransportError{"device gone"};

    auto reply = link.transact(Bytes{0x01, 0x00, 0x00, 0x00});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "device gone");
    EXPECT_TRUE(wire->waits.empty());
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
    wire->waits.clear();
    ASSERT_TRUE(link.transact(Bytes{0x01}));
    ASSERT_FALSE(wire->waits.empty());
    EXPECT_EQ(wire->waits.front(), c.delay);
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

  Link link(backend);
  wire->on_wait = [&] {
    sleeping.set_value();
    released.wait_for(5s);
  };
  ASSERT_TRUE(link.open_port("COM1"));

  const Bytes keep_alive{0x01};
  auto exchange =
      std::async(std::launch::async, [&] { return link.transact(keep_alive).has_value(); });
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

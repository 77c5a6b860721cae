// The KV-R request frame: CRC_A, frame layout and the traced exchange with key masking.
#include "utils/kv_r/frame.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "support/fake_serial.hpp"

namespace velt::kvr {
namespace {

using testing::FakeBackend;
using testing::RecordingSleeper;

const std::string kSeparator = "------------------------------\n";

TEST(CrcA, KnownVectors) {
  struct Case {
    Bytes data;
    std::uint16_t crc;
  };
  const Case cases[] = {
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xBF05},
      {{0x00, 0x00}, 0x1EA0},  // sent as A0 1E
      {{0x12, 0x34}, 0xCF26},  // sent as 26 CF
  };
  for (const Case& c : cases) EXPECT_EQ(crc_a(c.data), c.crc);
}

TEST(Frame, ExampleFrames) {
  struct Case {
    Byte command;
    Bytes payload;
    Bytes frame;
  };
  const Case cases[] = {
      {CMD_CELL_STATUS, {0x00}, {0xFD, 0x01, 0x03, 0x00, 0x10, 0xDA}},
      {CMD_CELL_STATUS, {0x07}, {0xFD, 0x01, 0x03, 0x07, 0xAF, 0xAE}},
      {CMD_READ_PORT, {}, {0xFD, 0x80, 0x02, 0x81, 0x79}},
      {CMD_READ_SECURITY, {}, {0xFD, 0x81, 0x02, 0x59, 0x60}},
      {CMD_READ_CARD, {}, {0xFD, 0x03, 0x02, 0x25, 0xDF}},
      {CMD_WRITE_PORT, {0x00, 0x01}, {0xFD, 0x83, 0x04, 0x00, 0x01, 0xCF, 0x99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex2_list(c.frame));
    EXPECT_EQ(build_frame(c.command, c.payload), c.frame);
  }
}

TEST(Frame, LengthByteCountsPayloadAndCrc) {
  for (std::size_t n : {0u, 1u, 2u, 16u, 96u, 300u}) {
    const Bytes frame = build_frame(CMD_WRITE_CELL, Bytes(n, 0x5A));
    ASSERT_EQ(frame.size(), n + 5);
    EXPECT_EQ(frame[2], static_cast<Byte>((n + 2) & 0xFF));
    // The CRC over everything before it, low byte first.
    const std::uint16_t crc = crc_a(ByteView(frame).first(n + 3));
    EXPECT_EQ(frame[n + 3], crc & 0xFF);
    EXPECT_EQ(frame[n + 4], crc >> 8);
  }
}

struct RequestFixture : ::testing::Test {
  FakeBackend backend;
  RecordingSleeper sleeper;
  Link link{backend, sleeper.sleeper()};
  std::shared_ptr<testing::FakeWire> wire = backend.add_port("COM1");
  std::ostringstream trace;

  void SetUp() override { ASSERT_TRUE(link.open_port("COM1")); }
};

TEST_F(RequestFixture, TracesFrameReplyAndSeparator) {
  const Bytes answer = build_frame(CMD_CELL_STATUS, Bytes{0x00, 0x01});
  wire->responder = [&](ByteView) { return answer; };
  const Byte slot[] = {0};
  auto reply = reader_request(link, trace, CMD_CELL_STATUS, slot);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value(), answer);
  EXPECT_EQ(wire->requests, (std::vector<Bytes>{{0xFD, 0x01, 0x03, 0x00, 0x10, 0xDA}}));
  EXPECT_EQ(trace.str(),
            "sent: [FD, 01, 03, 00, 10, DA]\nrecv: " + hex2_list(answer) + "\n" + kSeparator);
}

// The reply is the reader's frame: what came around it is dropped, and the link says so in
// the same trace.
TEST_F(RequestFixture, TheReplyIsTheLastSoundFrame) {
  const Bytes late = build_frame(CMD_CELL_STATUS, Bytes{0x00, 0x00});
  const Bytes frame = build_frame(CMD_CELL_STATUS, Bytes{0x00, 0x01});
  Bytes bad_crc = frame;
  bad_crc.back() ^= 0xFF;
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes wire;
    Bytes reply;
    std::string dropped;  // the link's lines
  };
  const Case cases[] = {
      {"nothing", {}, {}, ""},
      {"one byte", {0x07}, {}, "Dropped 1 bytes outside a frame\n"},
      {"bytes before the frame", cat({{0x00, 0x13}, frame}), frame,
       "Dropped 2 bytes outside a frame\n"},
      // A stray start byte whose "length" would reach far past the real frame.
      {"a stray start byte", cat({{0xFD, 0x90}, frame}), frame,
       "Dropped 2 bytes outside a frame\n"},
      {"a frame whose check fails",
       bad_crc,
       {},
       "Dropped a frame whose check fails: " + hex2_list(bad_crc) + "\n"},
      {"two frames: the earlier is stale", cat({late, frame}), frame,
       "Dropped a stale frame: " + hex2_list(late) + "\n"},
      {"a frame cut short",
       Bytes(frame.begin(), frame.begin() + 5),
       {},
       "Dropped 5 bytes outside a frame\n"},
  };
  link.set_trace(trace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.str("");
    wire->responder = [&](ByteView) { return c.wire; };
    auto reply = reader_request(link, trace, CMD_READ_PORT, {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.value(), c.reply);
    EXPECT_EQ(trace.str(), "sent: [FD, 80, 02, 81, 79]\n" + c.dropped +
                               "recv: " + hex2_list(c.reply) + "\n" + kSeparator);
  }
}

TEST_F(RequestFixture, TransportErrorPrintsOnlyTheSentLine) {
  wire->fail_write = TransportError{"device gone"};
  auto reply = reader_request(link, trace, CMD_READ_CARD, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "device gone");
  EXPECT_EQ(trace.str(), "sent: [FD, 03, 02, 25, DF]\n");
}

TEST_F(RequestFixture, KeyBytesAreHiddenInTheTraceButSent) {
  Bytes key(16);
  std::iota(key.begin(), key.end(), Byte{0});
  ASSERT_TRUE(reader_request(link, trace, CMD_SET_KEY, key));
  std::string stars;
  for (int i = 0; i < 16; ++i) stars += "**, ";
  EXPECT_EQ(trace.str(), "sent: [FD, 85, 12, " + stars + "3B, 70]\nrecv: []\n" + kSeparator);
  EXPECT_EQ(wire->requests.back(), build_frame(CMD_SET_KEY, key));

  // A cell record: only the bytes the caller names are hidden; the secret list does not apply
  // outside the payload even if an index is out of range.
  trace.str("");
  const Bytes cell{0x01, 0x02, 0x03, 0x04, 0x05};
  ASSERT_TRUE(reader_request(link, trace, CMD_WRITE_CELL, cell, {1, 3, 9}));
  EXPECT_EQ(trace.str(), "sent: [FD, 00, 07, 01, **, 03, **, 05, 36, 5D]\nrecv: []\n" + kSeparator);
  EXPECT_EQ(wire->requests.back(), build_frame(CMD_WRITE_CELL, cell));

  // Without a secret list nothing else is hidden, not even for another command.
  trace.str("");
  const Byte confirm[] = {kClearCellsConfirmation};
  ASSERT_TRUE(reader_request(link, trace, CMD_CLEAR_CELLS, confirm));
  EXPECT_EQ(trace.str(), "sent: " + hex2_list(build_frame(CMD_CLEAR_CELLS, confirm)) +
                             "\nrecv: []\n" + kSeparator);
}

}  // namespace
}  // namespace velt::kvr

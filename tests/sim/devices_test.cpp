// The simulated KV-L and KV-R answer the program's requests in memory.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim/kvl_device.hpp"
#include "sim/kvr_device.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt::sim {
namespace {

Bytes ascii(const std::string& text) {
  // Copies the characters as bytes, with no terminator.
  return Bytes(text.begin(), text.end());
}

// Takes `a` by value so it can append to it and return it.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds `request` one byte at a time: nothing may come back before the last byte.
Bytes feed_bytewise(Device& device, const Bytes& request) {
  // Every byte but the last must get no reply. The request must not be empty, since its last byte
  // is sent below.
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    EXPECT_TRUE(device.receive(ByteView(&request[i], 1)).empty()) << "answered early at " << i;
  }
  return device.receive(ByteView(&request.back(), 1));
}

// --- KV-L --------------------------------------------------------------------------------

class KvLDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < KvLDevice::kMemorySize; ++i) {
      // Fills memory with a pattern where neighbouring blocks differ, so a read from a wrong
      // address shows. Byte 0x101, for example, is (257 * 7 + 1) mod 256 = 8.
      device.memory[i] = static_cast<Byte>(i * 7 + (i >> 8));
    }
    device.set_text("AB");
  }
  KvLDevice device;
};

TEST_F(KvLDeviceTest, AnswersEachReadingRequest) {
  // The text "AB" padded with 0xFF to 64 bytes.
  const Bytes text_record = concat(ascii("AB"), Bytes(62, 0xFF));
  // Requests are four bytes: command, address high and low, length. Identification and keep-alive
  // echo those four bytes, identification followed by its text, while memory and text reads answer
  // with the data alone.
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {"identification",
       {0x11, 0x00, 0x00, 0x40},
       concat({0x11, 0x00, 0x00, 0x40}, ascii("KV-L v1.3"))},
      {"keep-alive", {0x01, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x00}},
      {"read text", {0x83, 0x00, 0x00, 0x40}, text_record},
      {"read 64 at 0x1240",
       {0x03, 0x12, 0x40, 0x40},
       Bytes(device.memory.begin() + 0x1240, device.memory.begin() + 0x1280)},
      {"read 16 at 0",
       {0x03, 0x00, 0x00, 0x10},
       Bytes(device.memory.begin(), device.memory.begin() + 16)},
      {"read past the end",
       {0x03, 0x7F, 0xF0, 0x40},
       Bytes(device.memory.end() - 16, device.memory.end())},
      {"unknown command", {0x42, 0x00, 0x00, 0x40}, {}},
  };
  for (const auto& c : cases) {
    // A read from 0x7FF0 asking for 64 bytes gets only the 16 left before the end of memory, and
    // an unknown command gets nothing.
    EXPECT_EQ(device.receive(c.request), c.reply) << c.name;
  }
  // The unknown command counts as handled too.
  EXPECT_EQ(device.requests_handled(), std::size(cases));
}

TEST_F(KvLDeviceTest, StoresWritesAndAcknowledgesWithTheHeader) {
  // Writes six bytes at 0x000A and is answered with its four-byte header alone.
  Bytes write_memory{0x02, 0x00, 0x0A, 0x06, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(device.receive(write_memory), Bytes({0x02, 0x00, 0x0A, 0x06}));
  // Reading ten bytes from 8 shows bytes 8, 9, 16 and 17 untouched around the six written.
  EXPECT_EQ(device.receive(Bytes{0x03, 0x00, 0x08, 0x0A}),
            Bytes({device.memory[8], device.memory[9], 1, 2, 3, 4, 5, 6, device.memory[16],
                   device.memory[17]}));

  // Command 0x82 writes 64 bytes of text, and 0x83 reads back exactly those 64.
  Bytes write_text = concat({0x82, 0x00, 0x00, 0x40}, concat(ascii("Door 7"), Bytes(58, 0xFF)));
  EXPECT_EQ(device.receive(write_text), Bytes({0x82, 0x00, 0x00, 0x40}));
  EXPECT_EQ(device.receive(Bytes{0x83, 0x00, 0x00, 0x40}),
            Bytes(write_text.begin() + 4, write_text.end()));

  // Command 0x00 with length 7 stores its seven bytes as the clock.
  Bytes set_clock{0x00, 0x00, 0x00, 0x07, 0x09, 0x05, 0x14, 0x21, 0x00, 0x03, 0x25};
  EXPECT_EQ(device.receive(set_clock), Bytes({0x00, 0x00, 0x00, 0x07}));
  EXPECT_EQ(device.clock, (std::array<Byte, 7>{0x09, 0x05, 0x14, 0x21, 0x00, 0x03, 0x25}));
}

TEST_F(KvLDeviceTest, AFaultyMemoryAcknowledgesWritesItDoesNotKeep) {
  struct Case {
    const char* name;
    bool ignores_writes;
    std::optional<std::size_t> stores_first;
    std::size_t kept;
  };
  for (const Case c :
       {Case{"ignores writes", true, std::nullopt, 0}, Case{"stores the first 2", false, 2, 2}}) {
    SCOPED_TRACE(c.name);
    // A fresh device, not the fixture's, so `before` is its own memory.
    KvLDevice faulty;
    faulty.ignores_writes = c.ignores_writes;
    faulty.stores_first = c.stores_first;
    const Bytes before = faulty.memory;
    // The acknowledgement is the same header whether or not the bytes are kept.
    EXPECT_EQ(faulty.receive(Bytes{0x02, 0x00, 0x10, 0x04, 1, 2, 3, 4}),
              Bytes({0x02, 0x00, 0x10, 0x04}));
    Bytes expected = before;
    // Only the first `kept` bytes, 1 and 2 when two are stored, land from 0x10.
    for (std::size_t i = 0; i < c.kept; ++i) expected[0x10 + i] = static_cast<Byte>(i + 1);
    EXPECT_EQ(faulty.memory, expected);
  }
}

TEST_F(KvLDeviceTest, WriteAtTheEndKeepsInsideMemory) {
  // Eight bytes at 0x7FFC: only four fit before the end of memory. The rest are dropped, the
  // memory does not grow, and the reply is still the header.
  Bytes request{0x02, 0x7F, 0xFC, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(device.receive(request).size(), 4u);
  EXPECT_EQ(device.memory.size(), KvLDevice::kMemorySize);
  EXPECT_EQ(Bytes(device.memory.end() - 4, device.memory.end()), Bytes({1, 2, 3, 4}));
}

TEST_F(KvLDeviceTest, SplitRequestIsAnsweredOnceComplete) {
  Bytes write_memory{0x02, 0x00, 0x20, 0x03, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(feed_bytewise(device, write_memory), Bytes({0x02, 0x00, 0x20, 0x03}));
  // The middle data byte at 0x21 shows the whole write landed once the last byte arrived.
  EXPECT_EQ(device.memory[0x21], 0xBB);

  // Two requests in one piece: both answered, in order.
  const Bytes both{0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x20, 0x02};
  // The keep-alive echo, then the two bytes at 0x20 written above.
  EXPECT_EQ(device.receive(both), Bytes({0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB}));

  // A fragment left when the line goes quiet is dropped.
  EXPECT_TRUE(device.receive(Bytes{0x03, 0x00}).empty());
  // Once the line goes idle the half header is dropped, so the next four bytes form a fresh
  // keep-alive instead of completing the old read.
  device.line_idle();
  EXPECT_EQ(device.receive(Bytes{0x01, 0x00, 0x00, 0x00}), Bytes({0x01, 0x00, 0x00, 0x00}));
}

// --- KV-R --------------------------------------------------------------------------------

Bytes frame(Byte command, const Bytes& payload = {}) {
  return KvRDevice::frame(command, payload);
}

// The data part of a reply frame (byte 4 up to the CRC), after checking its shape.
Bytes data_of(const Bytes& reply, Byte command) {
  // A frame is 0xFD, command, length (size minus 3), status, data, and a CRC over everything
  // before it, low byte first. For {0xFD, 0x01, 0x03, 0x00, 0x10, 0xDA}, the length is 3 and the
  // CRC is 0xDA10.
  EXPECT_GE(reply.size(), 6u);
  // A short reply gives no data, so callers never index past its end.
  if (reply.size() < 6) return {};
  EXPECT_EQ(reply[0], 0xFD);
  EXPECT_EQ(reply[1], command);
  EXPECT_EQ(reply[2], reply.size() - 3);
  const std::uint16_t crc = KvRDevice::crc(ByteView(reply).first(reply.size() - 2));
  EXPECT_EQ(reply[reply.size() - 2], crc & 0xFF);
  EXPECT_EQ(reply[reply.size() - 1], crc >> 8);
  return Bytes(reply.begin() + 4, reply.end() - 2);
}

Byte status_of(const Bytes& reply) {
  // 0xEE stands in when the reply has no status byte, as for an empty reply.
  return reply.size() > 3 ? reply[3] : 0xEE;
}

TEST(KvRDeviceCrc, MatchesTheKnownVectorsAndFrames) {
  // Fixed CRC values for known inputs, then whole frames built with them.
  EXPECT_EQ(KvRDevice::crc(ascii("123456789")), 0xBF05);
  EXPECT_EQ(KvRDevice::crc(Bytes{0x00, 0x00}), 0x1EA0);
  EXPECT_EQ(KvRDevice::crc(Bytes{0x12, 0x34}), 0xCF26);
  EXPECT_EQ(frame(kvr::CMD_CELL_STATUS, {0x00}), Bytes({0xFD, 0x01, 0x03, 0x00, 0x10, 0xDA}));
  EXPECT_EQ(frame(kvr::CMD_CELL_STATUS, {0x07}), Bytes({0xFD, 0x01, 0x03, 0x07, 0xAF, 0xAE}));
  // With no payload the length byte is 2: the command byte and the two CRC bytes.
  EXPECT_EQ(frame(kvr::CMD_READ_PORT), Bytes({0xFD, 0x80, 0x02, 0x81, 0x79}));
  EXPECT_EQ(frame(kvr::CMD_WRITE_PORT, {0x00, 0x01}),
            Bytes({0xFD, 0x83, 0x04, 0x00, 0x01, 0xCF, 0x99}));
}

class KvRDeviceTest : public ::testing::Test {
 protected:
  Bytes ask(Byte command, const Bytes& payload = {}) {
    return device.receive(frame(command, payload));
  }
  Byte status(std::size_t slot) {
    const Bytes data =
        data_of(ask(kvr::CMD_CELL_STATUS, {static_cast<Byte>(slot)}), kvr::CMD_CELL_STATUS);
    // A malformed or empty reply reads as 0xEE, which matches neither 0 nor 1.
    return data.empty() ? 0xEE : data[0];
  }
  KvRDevice device;
};

TEST_F(KvRDeviceTest, AnswersTheIdentificationAndTextRequests) {
  device.set_text("Reader 2");
  const Bytes id = device.receive(Bytes{0x11, 0x00, 0x00, 0x40});
  ASSERT_GT(id.size(), 4u);
  // The identification text follows the echoed four-byte header.
  EXPECT_EQ(std::string(id.begin() + 4, id.end()).rfind("KV-R", 0), 0u);
  EXPECT_EQ(device.receive(Bytes{0x83, 0x00, 0x00, 0x40}),
            concat(ascii("Reader 2"), Bytes(56, 0xFF)));
  EXPECT_EQ(device.receive(Bytes{0x01, 0x00, 0x00, 0x00}).size(), 4u);
}

TEST_F(KvRDeviceTest, AcceptsTheProgramsOwnFrames) {
  // Frames built by the program's own kvr::build_frame are accepted, so program and simulator
  // agree on the framing.
  const Bytes reply = device.receive(kvr::build_frame(kvr::CMD_CELL_STATUS, Bytes{0x05}));
  EXPECT_EQ(data_of(reply, kvr::CMD_CELL_STATUS), Bytes{0x00});
}

TEST_F(KvRDeviceTest, WrongCrcIsNotAnsweredAndTheNextFrameIs) {
  Bytes bad = frame(kvr::CMD_WRITE_CELL, {0x62, 0x00, 0x00, 0x18, 0x00, 0x01, 0x00});
  // Flipping one bit of the CRC's high byte makes the frame invalid.
  bad.back() ^= 0x01;
  EXPECT_TRUE(device.receive(bad).empty());
  EXPECT_EQ(device.crc_errors, 1u);
  EXPECT_FALSE(device.used(3));
  // The next, valid frame is answered, and slot 3 was never written.
  EXPECT_EQ(status(3), 0);
}

TEST_F(KvRDeviceTest, StoresCellsBySlotNumberAndClearsThemOnlyWhenConfirmed) {
  // As these cases use it, the slot is the top three bits of the first byte: 0x62 >> 5 is 3 and
  // 0xE0 >> 5 is 7.
  const Bytes cell3{0x62, 0x89, 0x00, 0x18, 0x00, 0x01, 0xE0};
  const Bytes cell7{0xE0, 0x00, 0x00, 0x18, 0x00, 0x08, 0x00};
  const Bytes ack = ask(kvr::CMD_WRITE_CELL, cell3);
  EXPECT_EQ(ack, frame(kvr::CMD_WRITE_CELL, {KvRDevice::kStatusOk}));
  ask(kvr::CMD_WRITE_CELL, cell7);
  EXPECT_EQ(device.cells[3], cell3);
  EXPECT_EQ(device.cells[7], cell7);
  for (std::size_t slot = 0; slot < 8; ++slot) {
    EXPECT_EQ(status(slot), slot == 3 || slot == 7 ? 1 : 0) << "slot " << slot;
  }
  // A write with no cell bytes is rejected.
  EXPECT_EQ(status_of(ask(kvr::CMD_WRITE_CELL)), KvRDevice::kStatusRejected);

  // The inverted confirmation byte is rejected, and slot 3 stays in use.
  EXPECT_EQ(status_of(ask(kvr::CMD_CLEAR_CELLS,
                          {static_cast<Byte>(kvr::kClearCellsConfirmation ^ 0xFF)})),
            KvRDevice::kStatusRejected);
  EXPECT_TRUE(device.used(3));
  EXPECT_EQ(status_of(ask(kvr::CMD_CLEAR_CELLS, {kvr::kClearCellsConfirmation})),
            KvRDevice::kStatusOk);
  for (std::size_t slot = 0; slot < 8; ++slot) EXPECT_EQ(status(slot), 0) << "slot " << slot;
}

TEST_F(KvRDeviceTest, PortSettingsKeyAndSwitchRoundTrip) {
  ask(kvr::CMD_WRITE_PORT, {3, 200});
  ask(kvr::CMD_WRITE_SECURITY, {1, 1, 0, 0});
  const Bytes port = ask(kvr::CMD_READ_PORT);
  ASSERT_GE(port.size(), 10u);
  // Offsets into the whole reply frame, where the two written settings are read back.
  EXPECT_EQ(port[8], 3);
  EXPECT_EQ(port[9], 200);
  EXPECT_EQ(data_of(ask(kvr::CMD_READ_SECURITY), kvr::CMD_READ_SECURITY), Bytes({1, 1}));
  ask(kvr::CMD_WRITE_SECURITY, {0, 2, 0, 0});  // only 1 means on
  EXPECT_EQ(data_of(ask(kvr::CMD_READ_SECURITY), kvr::CMD_READ_SECURITY), Bytes({0, 0}));
  // A one-byte write is rejected and leaves the baud index at 3.
  EXPECT_EQ(status_of(ask(kvr::CMD_WRITE_PORT, {1})), KvRDevice::kStatusRejected);
  EXPECT_EQ(device.baud_index, 3);

  const Bytes key(16, 0x5C);
  ask(kvr::CMD_SET_KEY, key);
  EXPECT_EQ(device.key, key);
  // Only a 16-byte key is taken; 17 bytes are rejected.
  EXPECT_EQ(status_of(ask(kvr::CMD_SET_KEY, Bytes(17, 1))), KvRDevice::kStatusRejected);
  ask(kvr::CMD_RESET_KEY);
  EXPECT_FALSE(device.key.has_value());

  ask(kvr::CMD_SET_125KHZ, {1});
  EXPECT_TRUE(device.khz125_on);
  EXPECT_EQ(data_of(ask(kvr::CMD_READ_CARD), kvr::CMD_READ_CARD), device.card);
  // 0x02 is not a KV-R frame command, so the reply carries the unknown-command status.
  EXPECT_EQ(status_of(ask(0x02)), KvRDevice::kStatusUnknown);
}

TEST_F(KvRDeviceTest, SplitFramesAreAnsweredOnceComplete) {
  const Bytes reply =
      feed_bytewise(device, frame(kvr::CMD_WRITE_CELL, {0x20, 0, 0, 0x18, 0, 1, 0}));
  EXPECT_EQ(status_of(reply), KvRDevice::kStatusOk);
  EXPECT_TRUE(device.used(1));
  // A frame and an identification request in one piece.
  const Bytes both = concat(frame(kvr::CMD_RESET_KEY), {0x11, 0x00, 0x00, 0x40});
  const Bytes replies = device.receive(both);
  // The first 6 bytes are the reset-key reply with status 0. Bytes 6 to 9 echo the identification
  // header, and its text starts at byte 10.
  EXPECT_EQ(Bytes(replies.begin(), replies.begin() + 6), frame(kvr::CMD_RESET_KEY, {0x00}));
  EXPECT_EQ(std::string(replies.begin() + 10, replies.end()), device.identification);
}

TEST_F(KvRDeviceTest, FaultKnobs) {
  ask(kvr::CMD_WRITE_CELL, {0x40, 0, 0, 0x18, 0, 1, 0});  // slot 2
  // The first two status queries for slot 2 report it empty; the third reports its real state.
  device.fail_status_for_slot = 2;
  device.fail_status_times = 2;
  EXPECT_EQ(status(2), 0);
  EXPECT_EQ(status(2), 0);
  EXPECT_EQ(status(2), 1);

  // Only writes go unanswered; other frames still get replies.
  device.silent_command = kvr::CMD_WRITE_CELL;
  EXPECT_TRUE(ask(kvr::CMD_WRITE_CELL, {0x60, 0, 0, 0x18, 0, 1, 0}).empty());
  EXPECT_FALSE(ask(kvr::CMD_READ_PORT).empty());

  // Silences everything, the four-byte requests included.
  device.silent = true;
  EXPECT_TRUE(ask(kvr::CMD_READ_PORT).empty());
  EXPECT_TRUE(device.receive(Bytes{0x11, 0x00, 0x00, 0x40}).empty());
}

}  // namespace
}  // namespace velt::sim

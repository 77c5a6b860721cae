// The KV-L wire protocol against the simulated handle: dump, upload, text record and clock.
#include "utils/kv_l/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "kvl/kvl_fixture.hpp"
#include "sim/kvl_device.hpp"
#include "support/fake_serial.hpp"
#include "utils/identify.hpp"

namespace velt::kvl {
namespace {

using testing::FakeBackend;
using testing::FakeWire;
using testing::RecordingSleeper;

using testing::address_of;
using testing::pattern;

// A request header followed by its data bytes.
Bytes with_data(std::initializer_list<Byte> header, ByteView data) {
  Bytes bytes(header.size() + data.size());
  std::copy(header.begin(), header.end(), bytes.begin());
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A handle on a fake port. `reply_lengths` cuts or stretches the device's answers to memory
// reads at an address, one length per request there (the device's own answer after that).
struct HandleFixture : ::testing::Test {
  FakeBackend backend;
  RecordingSleeper sleeper;
  Link link{backend, sleeper.sleeper()};
  std::shared_ptr<FakeWire> wire = backend.add_port("COM1");
  sim::KvLDevice device;
  std::map<std::size_t, std::vector<std::size_t>> reply_lengths;
  std::optional<std::size_t> fail_after;  // the write after this many requests fails
  std::ostringstream trace;
  std::vector<std::pair<std::size_t, std::size_t>> progress_calls;
  Progress progress = [this](std::size_t done, std::size_t total) {
    progress_calls.emplace_back(done, total);
  };

  void SetUp() override {
    FakeWire* w = wire.get();
    wire->responder = [this, w](ByteView request) {
      Bytes reply = device.receive(request);
      if (fail_after && w->requests.size() == *fail_after) w->fail_write = TransportError{"gone"};
      if (request[0] != KVL_READ_MEMORY) return reply;
      auto& lengths = reply_lengths[address_of(request)];
      if (!lengths.empty()) {
        reply.resize(lengths.front(), 0x00);
        lengths.erase(lengths.begin());
      }
      return reply;
    };
    ASSERT_TRUE(link.open_port("COM1"));
  }

  std::size_t requests_at(std::size_t address) const {
    return static_cast<std::size_t>(
        std::count_if(wire->requests.begin(), wire->requests.end(),
                      [&](const Bytes& r) { return address_of(r) == address; }));
  }
};

using Dump = HandleFixture;

TEST_F(Dump, FullJournalReadsTheWholeMemory) {
  device.memory = pattern(kMemorySize, 3);

  auto image = dump_memory(link, trace, progress);
  ASSERT_TRUE(image);
  EXPECT_EQ(image.value(), device.memory);
  // Every block in runs of 64, and the first block of each run once more.
  ASSERT_EQ(wire->requests.size(), 512u + 8);
  EXPECT_EQ(wire->requests[1], (Bytes{0x03, 0x00, 0x40, 0x40}));
  EXPECT_EQ(wire->requests[64], (Bytes{0x03, 0x00, 0x00, 0x40}));
  EXPECT_EQ(wire->requests.back(), (Bytes{0x03, 0x70, 0x00, 0x40}));
  for (std::size_t block = 0; block < 512; ++block) {
    EXPECT_EQ(requests_at(block * 64), block % 64 == 0 ? 2u : 1u) << block;
  }
  EXPECT_TRUE(trace.str().ends_with("len:32768\n3\n"));
  ASSERT_EQ(progress_calls.size(), 512u);
  EXPECT_EQ(progress_calls.front(), std::make_pair(std::size_t{1}, std::size_t{512}));
  EXPECT_EQ(progress_calls.back(), std::make_pair(std::size_t{512}, std::size_t{512}));
}

TEST_F(Dump, ErasedJournalEndsAtItsFirstBlock) {
  device.load_memory(pattern(0x0FC0, 5));  // users up to 0x0FC0; 0x0FC0 on is erased

  auto image = dump_memory(link, trace, progress);
  ASSERT_TRUE(image);
  // The erased block at 0x0FC0 belongs to the user table and is kept; 0x1000 ends the pass
  // once it has read erased a second time. 0x0000 is asked once more after the first run.
  EXPECT_EQ(wire->requests.size(), 67u);
  EXPECT_EQ(requests_at(0x1000), 2u);
  EXPECT_EQ(image.value(), Bytes(device.memory.begin(), device.memory.begin() + 4096));
  const auto lines = lines_of(trace.str());
  EXPECT_EQ(lines.back(), "1000: " + hex_list(Bytes(64, 0xFF)));
  EXPECT_EQ(trace.str().find("len:"), std::string::npos);
  EXPECT_EQ(progress_calls.back(), std::make_pair(std::size_t{512}, std::size_t{512}));
}

// A read answered with erased bytes once does not end the journal there: the block that would
// end it is read once more, and only a second erased answer ends the dump.
TEST(DumpFaults, OneErasedAnswerDoesNotEndTheJournal) {
  struct Case {
    const char* what;
    std::optional<std::size_t> erased_once_at;
    std::size_t journal_end;  // the first erased byte of the journal
  };
  const Case cases[] = {
      {"the journal's first block", 0x1000, 0x22C0},
      {"a block inside the journal", 0x1C40, 0x22C0},
      {"a full journal", 0x7FC0, kMemorySize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Rig : HandleFixture {
      void TestBody() override {}
    } rig;
    rig.SetUp();
    rig.device.load_memory(pattern(c.journal_end, 7));
    rig.device.erased_once_at = c.erased_once_at;

    auto image = dump_memory(rig.link, rig.trace);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->size(), c.journal_end);
    EXPECT_TRUE(std::equal(image->begin(), image->end(), rig.device.memory.begin()));
  }
}

TEST_F(Dump, PinBytesAreMaskedOnlyBelowTheJournal) {
  device.memory = pattern(kMemorySize, 1);
  Bytes counting(64);
  for (std::size_t i = 0; i < 64; ++i) counting[i] = static_cast<Byte>(i);
  device.load_memory(counting);
  std::copy(counting.begin(), counting.end(), device.memory.begin() + 0x1000);

  ASSERT_TRUE(dump_memory(link, trace));
  const auto lines = lines_of(trace.str());
  EXPECT_EQ(lines[0],
            "0000: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, **, **, **, **, **, **, "
            "10, 11, 12, 13, 14, 15, 16, 17, 18, 19, **, **, **, **, **, **, "
            "20, 21, 22, 23, 24, 25, 26, 27, 28, 29, **, **, **, **, **, **, "
            "30, 31, 32, 33, 34, 35, 36, 37, 38, 39, **, **, **, **, **, **]");
  EXPECT_EQ(lines[64], "1000: " + hex_list(counting));
  // Every user block hides its four PINs; no journal block hides anything.
  for (std::size_t block = 0; block < 512; ++block) {
    const std::string& line = lines[block];
    std::size_t stars = 0;
    for (std::size_t at = line.find("**"); at != std::string::npos; at = line.find("**", at + 2)) {
      ++stars;
    }
    EXPECT_EQ(stars, block < 64 ? 24u : 0u) << line;
  }
}

TEST_F(Dump, ShortRepliesAreRetriedFiveTimes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;  // the replies at 0x0040
    bool succeeds;
    // An over-long reply means a byte came that was no part of it, and the rest of a short
    // reply that never came may yet come: either may shift the blocks after it, so the blocks
    // read with it are read once more, and 0x0040 with them.
    std::size_t read_again = 0;
  };
  const Case cases[] = {
      {"complete after five retries", {63, 63, 63, 63, 63, 64}, true, 1},
      {"complete after one retry", {0, 64}, true, 1},
      {"never answers", {0, 0, 0, 0, 0, 0}, false},
      {"still short", {10, 10, 10, 10, 10, 10}, false},
      // A byte past the block is not the reply asked for: it is asked again, on a quiet line.
      {"too long once", {65, 64}, true, 1},
      {"always too long", {65, 65, 65, 65, 65, 65}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire->requests.clear();
    trace.str("");
    device.memory = pattern(kMemorySize, 9);
    reply_lengths = {{0x0040, c.lengths}};

    auto image = dump_memory(link, trace);
    EXPECT_EQ(image.has_value(), c.succeeds);
    EXPECT_EQ(requests_at(0x0040), c.lengths.size() + c.read_again);

    // Block lines are written once their run is kept, after the retries.
    const auto lines = lines_of(trace.str());
    ASSERT_GE(lines.size(), c.lengths.size() - 1);
    for (std::size_t retry = 0; retry + 1 < c.lengths.size(); ++retry) {
      EXPECT_EQ(lines[retry],
                "Retrying 0040: prev got " + std::to_string(c.lengths[retry]) + " bytes");
    }
    if (c.succeeds) {
      EXPECT_EQ(image.value(), device.memory);
    } else {
      // Nothing after the failed block is asked for, and no block of its run is printed.
      EXPECT_EQ(wire->requests.size(), 1 + c.lengths.size());
      EXPECT_EQ(lines.size(), c.lengths.size() - 1);
    }
  }
}

TEST_F(Dump, PortErrorEndsTheDumpAtOnce) {
  device.memory = pattern(kMemorySize, 2);
  fail_after = 3;
  auto image = dump_memory(link, trace);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "gone");
  EXPECT_EQ(wire->requests.size(), 3u);
}

using Upload = HandleFixture;
using TextAndClock = HandleFixture;

// "H0, H1, ..., H9, **, **, **, **, **, **": one 16-byte entry of the counting image.
std::string masked_row(const std::string& high) {
  std::string row;
  for (char low = '0'; low <= '9'; ++low) row += high + low + ", ";
  return row + "**, **, **, **, **, **";
}

TEST_F(Upload, SendsProbeSettingsAndUserBlocks) {
  device.memory = pattern(kMemorySize, 11);
  const Bytes before = device.memory;
  Bytes image(kMemorySize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<Byte>(i & 0xFF);

  ASSERT_TRUE(upload_memory(link, trace, image, progress));

  // And 0x0000 once more after the read-back.
  ASSERT_EQ(wire->requests.size(), kUploadExchanges + 1);
  EXPECT_EQ(wire->requests[0], (Bytes{0x03, 0x00, 0x00, 0x10}));
  EXPECT_EQ(wire->requests[1], (Bytes{0x02, 0x00, 0x00, 0x08, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(wire->requests[2], (Bytes{0x02, 0x00, 0x0A, 0x06, 10, 11, 12, 13, 14, 15}));
  for (std::size_t k = 0; k < kUploadBlocks; ++k) {
    const std::size_t a = 0x10 + 48 * k;
    EXPECT_EQ(wire->requests[3 + k],
              with_data({0x02, static_cast<Byte>(a >> 8), static_cast<Byte>(a & 0xFF), 0x30},
                        ByteView(image).subspan(a, 48)))
        << k;
  }

  // The device keeps its bytes 8-9 and its journal.
  Bytes expected_memory = before;
  std::copy(image.begin(), image.begin() + 4096, expected_memory.begin());
  expected_memory[8] = before[8];
  expected_memory[9] = before[9];
  EXPECT_EQ(device.memory, expected_memory);

  // Then 0x0000-0x0FFF is read back as the dump reads it.
  for (std::size_t k = 0; k < kReadBackBlocks; ++k) {
    const std::size_t a = 64 * k;
    EXPECT_EQ(wire->requests[3 + kUploadBlocks + k],
              (Bytes{0x03, static_cast<Byte>(a >> 8), static_cast<Byte>(a & 0xFF), 0x40}))
        << k;
  }

  const auto lines = lines_of(trace.str());
  ASSERT_EQ(lines.size(), kUploadBlocks + kReadBackBlocks + 1);
  EXPECT_EQ(lines[0],
            "  10: [" + masked_row("1") + ", " + masked_row("2") + ", " + masked_row("3") + "]");
  EXPECT_TRUE(lines[84].starts_with(" FD0: [D0, D1,")) << lines[84];
  EXPECT_TRUE(lines[85].starts_with("0000: [0, 1, 2, 3, 4, 5, 6, 7, ")) << lines[85];
  EXPECT_TRUE(lines[85 + 63].starts_with("0FC0: [C0, C1,")) << lines[85 + 63];
  EXPECT_EQ(lines.back(), "Обновление данных ручки..");

  ASSERT_EQ(progress_calls.size(), kUploadExchanges);
  EXPECT_EQ(progress_calls.back(), std::make_pair(kUploadExchanges, kUploadExchanges));
}

TEST_F(Upload, ShortImageIsExtendedAsErasedMemory) {
  const Bytes image = pattern(100, 4);
  device.memory = pattern(kMemorySize, 6);
  Bytes expected = device.memory;
  std::fill(expected.begin(), expected.begin() + 4096, Byte{0xFF});
  std::copy(image.begin(), image.end(), expected.begin());
  expected[8] = device.memory[8];
  expected[9] = device.memory[9];

  ASSERT_TRUE(upload_memory(link, trace, image));
  EXPECT_EQ(device.memory, expected);
}

TEST_F(Upload, FailureStopsAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::size_t> fail_after;
    bool silent;
    std::size_t requests;
  };
  const Case cases[] = {
      {"port error on the probe", 0, false, 0},
      {"port error midway", 10, false, 10},
      {"silent device", std::nullopt, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A port error takes the port out of the slot; each case opens it again.
    wire->fail_write.reset();
    ASSERT_TRUE(link.open_port("COM1"));
    wire->requests.clear();
    wire->fail_write = c.fail_after == 0u ? std::optional(TransportError{"gone"}) : std::nullopt;
    fail_after = c.fail_after;
    if (c.silent) wire->responder = [](ByteView) { return Bytes{}; };
    trace.str("");

    EXPECT_FALSE(upload_memory(link, trace, Bytes(4096, 0x00)));
    EXPECT_EQ(wire->requests.size(), c.requests);
    EXPECT_EQ(trace.str().find("Обновление"), std::string::npos);
  }
}

TEST_F(Upload, AHandleThatDoesNotStoreTheWritesFailsTheReadBack) {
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
    trace.str("");
    progress_calls.clear();
    device.memory = pattern(kMemorySize, 3);
    device.ignores_writes = c.ignores_writes;
    device.stores_first = c.stores_first;
    // PIN digits that appear nowhere else in the trace.
    Bytes image = pattern(4096, 90);
    for (std::size_t i = 10; i < 4096; i += 16) std::fill_n(image.begin() + i, 6, Byte{0xA7});

    auto result = upload_memory(link, trace, image, progress);
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<UploadMismatch>(result.error()));
    const auto& addresses = std::get<UploadMismatch>(result.error()).addresses;

    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < 4096; ++i) {
      if (i == 8 || i == 9) continue;
      const bool stored =
          !c.ignores_writes && (i < 16 || (i - 16) % 48 < c.stores_first.value_or(48));
      if (!stored && image[i] != pattern(kMemorySize, 3)[i]) expected.push_back(i);
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(addresses, expected);

    const auto lines = lines_of(trace.str());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("Read back after upload differs at ")) << lines.back();
    if (c.ignores_writes) {
      EXPECT_EQ(lines.back(), "Read back after upload differs at 0000-0007, 000A-0FFF");
    }
    EXPECT_EQ(trace.str().find("A7"), std::string::npos);
    EXPECT_EQ(trace.str().find("Обновление"), std::string::npos);
    // The read-back counts in the progress.
    EXPECT_EQ(progress_calls.back(), std::make_pair(kUploadExchanges, kUploadExchanges));
  }
}

TEST_F(TextAndClock, WriteTextCutsOrPadsToSixtyFourBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    Bytes payload;
  };
  auto padded = [](const std::string& text) {
    Bytes bytes(64, 0xFF);
    for (std::size_t i = 0; i < text.size() && i < bytes.size(); ++i) {
      bytes[i] = static_cast<Byte>(text[i]);
    }
    return bytes;
  };
  const std::string seventy =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!@#$%^&*";
  const std::string split_letter = std::string(63, 'a') + "Ж";  // 64 bytes end inside "Ж"
  const Case cases[] = {
      {"70 bytes", seventy, Bytes(seventy.begin(), seventy.begin() + 64)},
      {"3 bytes", "abc", padded("abc")},
      {"none", std::nullopt, Bytes(64, 0xFF)},
      {"empty", "", Bytes(64, 0xFF)},
      // A letter that does not fit whole is left out, never cut in half.
      {"a letter over the end", split_letter, padded(std::string(63, 'a'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.str("");
    write_text(link, trace, c.text);
    const Bytes request = with_data({0x82, 0x00, 0x00, 0x40}, c.payload);
    EXPECT_EQ(wire->requests.back(), request);
    EXPECT_EQ(Bytes(device.text.begin(), device.text.end()), c.payload);
    EXPECT_EQ(trace.str(), "setting text: " + decimal_list(request) + "\n");
  }

  // A port error is ignored.
  wire->fail_write = TransportError{"gone"};
  trace.str("");
  write_text(link, trace, "abc");
  EXPECT_TRUE(trace.str().starts_with("setting text: [130, 0, 0, 64, 97, 98, 99, 255, 255,"));
}

// A Cyrillic name that fills the record comes back as written; one that does not fit loses
// its last whole letters, never half of one.
TEST_F(TextAndClock, ACyrillicNameSurvivesAWriteAndARead) {
  std::string letters31;
  for (int i = 0; i < 31; ++i) letters31 += i % 2 == 0 ? "С" : "к";
  struct Case {
    const char* name;
    std::string written;
    std::string read;
  };
  const Case cases[] = {
      {"32 two-byte letters: 64 bytes", letters31 + "я", letters31 + "я"},
      {"31 letters, a digit and a letter that does not fit", letters31 + "1я", letters31 + "1"},
      {"a short name", "Офис 1", "Офис 1"},
      {"three-byte characters over the end", std::string(62, 'a') + "€", std::string(62, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(send_text(link, trace, c.written));
    EXPECT_EQ(read_text(link, trace), c.read);
  }
}

TEST(ClockFrame, BuildsBcdRecordOrNamesTheFault) {
  struct Case {
    const char* text;
    std::optional<ClockRecord> record;
    std::string error;
  };
  const Case cases[] = {
      {"14:05:09 21.03.2025", ClockRecord{0x09, 0x05, 0x14, 0x21, 0x00, 0x03, 0x25}, ""},
      {"00:00:00 01.01.2000", ClockRecord{0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}, ""},
      {"23:59:59 31.12.99", ClockRecord{0x59, 0x59, 0x23, 0x31, 0x00, 0x12, 0x99}, ""},
      {"1:2:3 4.5.6", ClockRecord{0x03, 0x02, 0x01, 0x04, 0x00, 0x05, 0x06}, ""},
      {"14:05:09T21.03.2025", std::nullopt, "Invalid format: missing space"},
      {"14:05 21.03.2025", std::nullopt, "Invalid time format"},
      {"14:05:09:00 21.03.2025", std::nullopt, "Invalid time format"},
      {"14:05:09 21.03", std::nullopt, "Invalid date format"},
      {"14:05:09 21.03.2025 extra", std::nullopt, "invalid digit found in string"},
      {"14:05:09 21.03.20€", std::nullopt, "Year too short"},
      {"14:05:xx 21.03.2025", std::nullopt, "invalid digit found in string"},
      {"14:05: 21.03.2025", std::nullopt, "cannot parse integer from empty string"},
      {"14:05:09 21.100.2025", std::nullopt, "number too large to fit in target type"},
      {"14:05:09 21.03.-5", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto frame = clock_frame(c.text);
    ASSERT_EQ(frame.has_value(), c.record.has_value());
    if (c.record) {
      EXPECT_EQ(frame.value(), *c.record);
    } else {
      EXPECT_EQ(frame.error(), c.error);
    }
  }
}

TEST_F(TextAndClock, SyncClockSendsOnlyAValidRecord) {
  sync_clock(link, "garbage");
  EXPECT_TRUE(wire->requests.empty());
  sync_clock(link, "14:05:09 21.03.2025");
  EXPECT_EQ(
      wire->requests,
      (std::vector<Bytes>{{0x00, 0x00, 0x00, 0x07, 0x09, 0x05, 0x14, 0x21, 0x00, 0x03, 0x25}}));
  EXPECT_EQ(device.clock, (std::array<Byte, 7>{0x09, 0x05, 0x14, 0x21, 0x00, 0x03, 0x25}));
}

}  // namespace
}  // namespace velt::kvl

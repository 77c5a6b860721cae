// The trace kept for the exchange log window, and the stream that feeds it and standard output.
#include "utils/trace_log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velt {
namespace {

// The text is appended in pieces of 1, 3, 7 and 100 bytes, so a line break, a two-byte Cyrillic
// letter or the CR before LF can fall across two appends, and the log must join them back
// unchanged.
TEST(TraceLog, HoldsTheTextByteForByteInWhateverPiecesItCame) {
  const std::string written =
      "sent: [FD, 03, 02, 25, DF]\nrecv: []\n0000: [0, 1, **, **]\nКарта\r\n\nunfinished";
  for (std::size_t piece : {1u, 3u, 7u, 100u}) {
    SCOPED_TRACE(piece);
    TraceLog log;
    for (std::size_t i = 0; i < written.size(); i += piece) log.append(written.substr(i, piece));
    EXPECT_EQ(log.text(), written);
    // lines() holds only finished lines: "unfinished" has no newline yet, so only text() shows it.
    // The "\r" stays inside its line, and the empty line between two breaks is kept as "".
    EXPECT_EQ(log.lines(), (std::deque<std::string>{"sent: [FD, 03, 02, 25, DF]", "recv: []",
                                                    "0000: [0, 1, **, **]", "Карта\r", ""}));
  }
}

TEST(TraceLog, KeepsOnlyTheNewestLines) {
  TraceLog log(3);
  for (int i = 1; i <= 5; ++i) log.append("line " + std::to_string(i) + "\n");
  log.append("open");
  EXPECT_EQ(log.lines(), (std::deque<std::string>{"line 3", "line 4", "line 5"}));
  EXPECT_EQ(log.text(), "line 3\nline 4\nline 5\nopen");
  EXPECT_EQ(log.max_lines(), 3u);
}

TEST(TraceLog, ClearForgetsEverythingAndTheWatcherHearsOfIt) {
  TraceLog log(2);
  std::vector<std::string> heard;
  log.watch({[&](const std::string& line) { heard.push_back(line); },
             [&] { heard.push_back("(cleared)"); }});
  // "b" waits unfinished until the next append finishes it as "bc". With a bound of 2, that append
  // leaves only "d" and "e" in the log.
  log.append("a\nb");
  log.append("c\nd\ne\n");
  log.clear();
  EXPECT_EQ(log.text(), "");
  log.append("f\n");
  // Every complete line is told, also those the bound drops at once.
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "bc", "d", "e", "(cleared)", "f"}));
  EXPECT_EQ(log.text(), "f\n");

  // An empty watcher stops the telling, so "g" reaches the log but not heard.
  log.watch({});
  log.append("g\n");
  EXPECT_EQ(heard.back(), "f");
}

TEST(TraceLog, AWatcherMayReadTheLog) {
  TraceLog log;
  std::string seen;
  // The watcher reads the log from inside its own call and already finds "one\n". The line is
  // stored before the watcher hears of it, and the nested call returns.
  log.watch({[&](const std::string&) { seen = log.text(); }, {}});
  log.append("one\n");
  EXPECT_EQ(seen, "one\n");
}

// Counts the flushes that reach the stream behind the tee.
class CountingBuffer : public std::stringbuf {
 public:
  // Each sync() is one flush that reached this buffer; the call still goes on to the stringbuf.
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

TEST(TraceTee, BothGetTheSameBytesAndEachLineIsFlushed) {
  CountingBuffer out_buffer;
  std::ostream out(&out_buffer);
  TraceLog log;
  TraceTee tee(out, log);

  tee << "sent: " << 12 << ", " << 'x';
  // The line is still open, so nothing has been flushed yet; the newline on the next line brings
  // the first flush.
  EXPECT_EQ(out_buffer.syncs, 0);
  tee << "\n";
  EXPECT_EQ(out_buffer.syncs, 1);
  tee << "успешно\n"
      << "переключение: " << true << "\n";
  // Two more finished lines bring at least two more flushes; more than that is also allowed.
  EXPECT_GE(out_buffer.syncs, 3);
  // put and write take the same path as <<, so their bytes reach both standard output and the log.
  tee.put('z');
  tee.write("\nend", 4);

  const std::string expected = "sent: 12, x\nуспешно\nпереключение: 1\nz\nend";
  EXPECT_EQ(out_buffer.str(), expected);
  EXPECT_EQ(log.text(), expected);
  EXPECT_TRUE(tee.good());
}

}  // namespace
}  // namespace velt

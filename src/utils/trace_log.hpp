// The diagnostic trace kept in memory as well, for the exchange log window: the last lines as
// they were written, bounded in number, and a stream that writes to standard output (or any
// other stream) and to such a log at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace velt {

class TraceLog {
 public:
  static constexpr std::size_t kDefaultMaxLines = 10000;

  // What a watcher is told, on the thread that wrote the trace.
  struct Watcher {
    // One more complete line, without its line feed.
    std::function<void(const std::string& line)> line_added;
    // Every line is gone.
    std::function<void()> cleared;
  };

  explicit TraceLog(std::size_t max_lines = kDefaultMaxLines);
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  // Text as it is written, in pieces of any size; a line ends at each line feed. When more
  // than `max_lines` complete lines are held, the oldest go.
  void append(std::string_view text);
  // Forgets every line, also an unfinished one.
  void clear();

  // The held lines, each with its line feed, then the unfinished line, if any: byte for byte
  // what was written, from the oldest line still held.
  std::string text() const;
  // The complete lines held, oldest first, without line feeds.
  std::deque<std::string> lines() const;
  std::size_t max_lines() const { return max_lines_; }

  // One watcher at a time; an empty one stops watching.
  void watch(Watcher watcher);

 private:
  const std::size_t max_lines_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::string unfinished_;
  Watcher watcher_;
};

// A stream that passes everything to `out` and to `log`. `out` is flushed at the end of every
// line, so a reader of a pipe or file sees each trace line as it is written, whatever the C
// runtime's buffering.
class TraceTee : public std::ostream {
 public:
  TraceTee(std::ostream& out, TraceLog& log);

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(std::ostream& out, TraceLog& log) : out_(out), log_(log) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

   private:
    std::ostream& out_;
    TraceLog& log_;
  };
  Buffer buffer_;
};

// Standard output made ready for the trace, once at start-up: buffered with a size every C
// runtime accepts (a size of 0 ends the program on Microsoft's), the line ends left as they are
// written (no CR added on Windows), so a redirected output holds the same bytes as the
// exchange log. TraceTee flushes it at the end of every line.
void prepare_trace_stdout();

}  // namespace velt

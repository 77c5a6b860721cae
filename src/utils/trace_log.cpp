/*
 * Keeps the trace in memory as well as writing it to a stream. TraceLog splits the text it is
 * given at line feeds and holds complete lines up to its limit, plus one unfinished line. It tells
 * its watcher about each new line and about a clear. TraceTee's buffer passes every piece to its
 * stream, flushing at line ends, and then to the log.
 */
#include "utils/trace_log.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace velt {

// A limit of 0 becomes 1, so the newest complete line is always kept.
TraceLog::TraceLog(std::size_t max_lines) : max_lines_(max_lines == 0 ? 1 : max_lines) {}

void TraceLog::append(std::string_view text) {
  std::vector<std::string> finished;
  Watcher watcher;
  {
    std::lock_guard lock(mutex_);
    while (!text.empty()) {
      const auto end = text.find('\n');
      if (end == std::string_view::npos) {
        unfinished_.append(text);
        break;
      }
      unfinished_.append(text.substr(0, end));
      text.remove_prefix(end + 1);
      lines_.push_back(std::move(unfinished_));
      // A moved-from string is valid but unspecified, so it is emptied before the next line
      // collects in it.
      unfinished_.clear();
      if (lines_.size() > max_lines_) lines_.pop_front();
      // The lines and the watcher are copied under the lock, so the callbacks still get this
      // piece's lines if watch() replaces the watcher meanwhile.
      if (watcher_.line_added) finished.push_back(lines_.back());
    }
    watcher = watcher_;
  }
  // Told outside the lock, so a watcher may read the log.
  for (const auto& line : finished) watcher.line_added(line);
}

void TraceLog::clear() {
  Watcher watcher;
  {
    std::lock_guard lock(mutex_);
    lines_.clear();
    unfinished_.clear();
    watcher = watcher_;
  }
  if (watcher.cleared) watcher.cleared();
}

std::string TraceLog::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    out += '\n';
  }
  out += unfinished_;
  return out;
}

std::deque<std::string> TraceLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void TraceLog::watch(Watcher watcher) {
  std::lock_guard lock(mutex_);
  watcher_ = std::move(watcher);
}

TraceTee::TraceTee(std::ostream& out, TraceLog& log) : std::ostream(nullptr), buffer_(out, log) {
  rdbuf(&buffer_);
}

TraceTee::Buffer::int_type TraceTee::Buffer::overflow(int_type c) {
  // EOF is no character: it is reported as success and nothing is written.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize TraceTee::Buffer::xsputn(const char* data, std::streamsize size) {
  const std::string_view text(data, static_cast<std::size_t>(size));
  out_.write(data, size);
  if (text.find('\n') != std::string_view::npos) out_.flush();
  log_.append(text);
  return size;
}

int TraceTee::Buffer::sync() {
  out_.flush();
  return 0;
}

void prepare_trace_stdout() {
#ifdef _WIN32
  // A GUI program has a standard output only when it was redirected; leave it alone otherwise.
  if (_fileno(stdout) >= 0) _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace velt

// Recording into the site registry as a side effect of device work. Device work never waits on
// or fails for the registry: a registry that cannot be opened or written is told once, in
// Russian, and the reads, writes and backups go on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "utils/registry/records.hpp"
#include "utils/registry/storage.hpp"
#include "utils/result.hpp"

namespace velt::registry {

// What the operator is told once when the registry cannot be used.
inline constexpr const char* kUnavailableText =
    "Реестр устройств недоступен: %s. Чтение, запись и резервные копии продолжаются, но в "
    "реестр не записываются.";
std::string unavailable_text(const std::string& reason);
// Told when a damaged registry file was set aside and a new one begun.
std::string set_aside_text(const std::string& damaged_file);
// The trace line of a recorded handle read.
std::string read_recorded_line(const ReadRecorded& recorded);

// Something the operator should read (once per run for an unavailable registry).
using Notice = std::function<void(const std::string&)>;
// Opens the storage; may tell `notice` about what it did on the way (a damaged file set aside).
using Opener = std::function<Result<std::unique_ptr<Storage>, std::string>(const Notice&)>;

class Recorder {
 public:
  Recorder(Opener open, std::ostream& trace, Notice notice);

  // The storage, opened on first use; none when it cannot be opened (told once).
  Storage* storage();

  // Records a handle read; none when the registry could not take it.
  std::optional<ReadRecorded> handle_read(const HandleRead& read);
  // Records a reader write.
  void reader_write(const ReaderWrite& write);
  // Tells a registry failure once (the trace gets every one).
  void failed(const std::string& reason);
  // Why the registry could not be used last, in Russian; empty when nothing failed.
  const std::string& last_failure() const { return last_failure_; }
  // Where the trace lines go from now on.
  void set_trace(std::ostream& trace) { trace_ = &trace; }

 private:
  Opener open_;
  std::ostream* trace_;
  Notice notice_;
  std::unique_ptr<Storage> storage_;
  bool told_ = false;
  std::string last_failure_;
};

}  // namespace velt::registry

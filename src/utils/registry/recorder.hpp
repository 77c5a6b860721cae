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
// Told once when a registry shared on a server cannot take what was recorded: it waits in the
// local outbox.
inline constexpr const char* kQueuedText =
    "Сервер реестра недоступен: %s. Записи сохраняются на этом компьютере и будут отправлены, "
    "когда сервер ответит.";
std::string queued_text(const std::string& reason);
// Shown while entries wait in the outbox (%zu: how many).
inline constexpr const char* kWaitingText = "Реестр недоступен: %zu записей ждут отправки";
std::string waiting_text(std::size_t waiting);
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

  // A registry shared on a server: what it cannot take waits in the storage `outbox` opens
  // (the local registry) and is sent, in order, when the server answers again.
  void set_outbox(Opener outbox);

  // The storage, opened on first use; none when it cannot be opened (told once).
  Storage* storage();
  // The registry on this computer: the storage itself, or the local one that keeps the
  // outbox when the registry is shared on a server. What only this computer knows (the
  // index of its backup files) is kept there. None when it cannot be opened.
  Storage* local_storage();
  // Sends what waits in the outbox; false when something still waits.
  bool flush();
  // How many entries wait in the outbox.
  std::size_t waiting();

  // Records a handle read; none when the registry could not take it.
  std::optional<ReadRecorded> handle_read(const HandleRead& read);
  // Records a reader write.
  void reader_write(const ReaderWrite& write);
  // Records a revoke job carried out on a handle; false when it was neither recorded nor
  // kept to send later.
  bool job_done(const JobDone& done);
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
  // Sends `entry` (with an outbox) or records it as before; what the registry said, none when
  // it waits or was lost.
  std::optional<EntryRecorded> send(const Entry& entry);
  void keep(const Entry& entry, const std::string& reason);
  void sent_failed(const std::string& reason);
  Storage* outbox();

  std::unique_ptr<Storage> storage_;
  Opener open_outbox_;
  std::unique_ptr<Storage> outbox_;
  std::optional<std::size_t> waiting_;
  bool told_ = false;
  std::string last_failure_;
};

}  // namespace velt::registry

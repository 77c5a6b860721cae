/*
 * Records entries in the registry directly or, when an outbox is set, through a local outbox that
 * keeps what the registry refused. Both stores open lazily on first use and are kept. send is the
 * path for handle_read, reader_write and job_done, and with an outbox it flushes waiting entries
 * first so the registry gets them in order. Failures always go to the trace, and to the notice
 * once a run.
 */
#include "utils/registry/recorder.hpp"

#include <cstdio>
#include <string_view>

namespace velt::registry {

// Replaces the first "%s" of kUnavailableText with the reason.
std::string unavailable_text(const std::string& reason) {
  const std::string_view pattern = kUnavailableText;
  const std::size_t at = pattern.find("%s");
  std::string text(pattern.substr(0, at));
  text += reason;
  text += pattern.substr(at + 2);
  return text;
}

std::string queued_text(const std::string& reason) {
  const std::string_view pattern = kQueuedText;
  const std::size_t at = pattern.find("%s");
  std::string text(pattern.substr(0, at));
  text += reason;
  text += pattern.substr(at + 2);
  return text;
}

std::string waiting_text(std::size_t waiting) {
  char text[160];
  std::snprintf(text, sizeof text, kWaitingText, waiting);
  return text;
}

std::string set_aside_text(const std::string& damaged_file) {
  // Built by appending: GCC 12 at -O3 reads a false overlap into a prepending concatenation.
  std::string text = "Файл реестра устройств повреждён и отложен как ";
  text += damaged_file;
  text += "; начат новый реестр.";
  return text;
}

std::string read_recorded_line(const ReadRecorded& recorded) {
  std::string line = "Реестр: чтение ручки «";
  line += recorded.shown_name;
  line += "» записано";
  if (recorded.new_handle) line += " (новая ручка)";
  line += ", новых записей журнала: " + std::to_string(recorded.journal_added);
  return line;
}

Recorder::Recorder(Opener open, std::ostream& trace, Notice notice)
    : open_(std::move(open)), trace_(&trace), notice_(std::move(notice)) {}

Storage* Recorder::storage() {
  // A failed open leaves storage_ empty, so each later call tries again.
  if (storage_) return storage_.get();
  if (!open_) return nullptr;
  auto opened = open_([this](const std::string& text) {
    *trace_ << text << "\n";
    if (notice_) notice_(text);
  });
  if (!opened) {
    failed(opened.error());
    return nullptr;
  }
  storage_ = std::move(opened.value());
  return storage_.get();
}

void Recorder::set_outbox(Opener outbox) {
  open_outbox_ = std::move(outbox);
}

Storage* Recorder::outbox() {
  if (outbox_) return outbox_.get();
  if (!open_outbox_) return nullptr;
  auto opened = open_outbox_([this](const std::string& text) {
    *trace_ << text << "\n";
    if (notice_) notice_(text);
  });
  if (!opened) {
    *trace_ << unavailable_text(opened.error()) << "\n";
    return nullptr;
  }
  outbox_ = std::move(opened.value());
  return outbox_.get();
}

Storage* Recorder::local_storage() {
  return open_outbox_ ? outbox() : storage();
}

std::size_t Recorder::waiting() {
  if (!open_outbox_) return 0;
  // Counted once from the outbox queue and then kept up by keep and flush; nothing is cached when
  // the outbox cannot open.
  if (!waiting_) {
    Storage* box = outbox();
    if (box == nullptr) return 0;
    auto list = box->queued();
    waiting_ = list ? list->size() : 0;
  }
  return *waiting_;
}

void Recorder::sent_failed(const std::string& reason) {
  // A connection that broke is opened anew next time.
  if (storage_ && storage_->connection_lost()) storage_.reset();
  *trace_ << queued_text(reason) << "\n";
  // told_ is shared with failed, so a single notice a run covers both kinds of failure.
  if (told_) return;
  told_ = true;
  if (notice_) notice_(queued_text(reason));
}

bool Recorder::flush() {
  // True means nothing is left waiting: no outbox, an outbox that cannot open, or an empty queue.
  if (!open_outbox_) return true;
  Storage* box = outbox();
  if (box == nullptr) return true;
  auto list = box->queued();
  if (!list) return false;
  waiting_ = list->size();
  if (list->empty()) return true;
  if (storage_ == nullptr && open_) {
    auto opened = open_([this](const std::string& text) { *trace_ << text << "\n"; });
    if (!opened) {
      sent_failed(opened.error());
      return false;
    }
    storage_ = std::move(opened.value());
  }
  if (storage_ == nullptr) return false;
  std::size_t sent = 0;
  for (const Entry& entry : list.value()) {
    auto recorded = storage_->record_entry(entry);
    // Stops at the first refusal, so later entries keep their place behind it.
    if (!recorded) {
      sent_failed(recorded.error());
      break;
    }
    // Unqueued after the server has it: a reply lost in between sends it again, and the
    // server knows its id.
    if (!box->unqueue(entry.id)) break;
    ++sent;
    *waiting_ -= 1;
  }
  if (sent > 0) {
    *trace_ << "Реестр: отправлено записей, ждавших отправки: " << sent << "\n";
  }
  // False while anything remains, which makes send queue the new entry behind it.
  return *waiting_ == 0;
}

void Recorder::keep(const Entry& entry, const std::string& reason) {
  Storage* box = outbox();
  // When the outbox cannot take the entry either, the failure is reported as the registry's.
  if (box == nullptr || !box->queue(entry)) {
    failed(reason);
    return;
  }
  waiting_ = waiting_.value_or(0) + 1;
  *trace_ << "Реестр: запись " << entry.id << " ждёт отправки\n";
}

std::optional<EntryRecorded> Recorder::send(const Entry& entry) {
  if (open_outbox_) {
    // In order: nothing new goes ahead of what waits.
    if (!flush()) {
      // Queued behind the waiting entries rather than sent ahead of them.
      keep(entry, "записи ждут отправки");
      return std::nullopt;
    }
    if (storage_ == nullptr && open_) {
      auto opened = open_([this](const std::string& text) { *trace_ << text << "\n"; });
      if (!opened) {
        sent_failed(opened.error());
        keep(entry, opened.error());
        return std::nullopt;
      }
      storage_ = std::move(opened.value());
    }
    if (storage_ == nullptr) return std::nullopt;
    auto recorded = storage_->record_entry(entry);
    if (!recorded) {
      sent_failed(recorded.error());
      keep(entry, recorded.error());
      return std::nullopt;
    }
    return std::move(recorded.value());
  }
  Storage* s = storage();
  if (s == nullptr) return std::nullopt;
  EntryRecorded out;
  if (const auto* read = std::get_if<HandleRead>(&entry.body)) {
    auto recorded = s->record_handle_read(*read);
    if (!recorded) {
      failed(recorded.error());
      return std::nullopt;
    }
    out.read = std::move(recorded.value());
  } else if (const auto* write = std::get_if<ReaderWrite>(&entry.body)) {
    if (auto recorded = s->record_reader_write(*write); !recorded) {
      failed(recorded.error());
      return std::nullopt;
    }
  } else {
    const auto& done = std::get<JobDone>(entry.body);
    if (auto finished = s->finish_job(done.job_id, done.handle_id, done.time, done.backup);
        !finished) {
      failed(finished.error());
      return std::nullopt;
    }
  }
  // Only a handle read fills out.read; a reader write or job done returns an empty EntryRecorded,
  // which still counts as recorded.
  return out;
}

std::optional<ReadRecorded> Recorder::handle_read(const HandleRead& read) {
  auto recorded = send(Entry{new_entry_id(), read});
  // Gives no result both when the read was refused and when it was queued, because a queued read
  // has no recorded result yet.
  if (!recorded || !recorded->read) return std::nullopt;
  *trace_ << read_recorded_line(*recorded->read) << "\n";
  return std::move(recorded->read);
}

void Recorder::reader_write(const ReaderWrite& write) {
  if (send(Entry{new_entry_id(), write})) {
    *trace_ << "Реестр: запись в считыватель на " << write.port << " записана\n";
  }
}

bool Recorder::job_done(const JobDone& done) {
  // Read before sending: with 2 waiting, a send that ends queued leaves 3 and returns true, and a
  // failed queue leaves 2 and returns false.
  const std::size_t before = waiting();
  if (send(Entry{new_entry_id(), done})) return true;
  return waiting() > before;
}

void Recorder::failed(const std::string& reason) {
  const std::string text = unavailable_text(reason);
  // Keeps the latest reason every time, even after the notice was given.
  last_failure_ = reason;
  *trace_ << text << "\n";
  if (told_) return;
  told_ = true;
  if (notice_) notice_(text);
}

}  // namespace velt::registry

#include "utils/registry/recorder.hpp"

#include <string_view>

namespace velt::registry {

std::string unavailable_text(const std::string& reason) {
  const std::string_view pattern = kUnavailableText;
  const std::size_t at = pattern.find("%s");
  std::string text(pattern.substr(0, at));
  text += reason;
  text += pattern.substr(at + 2);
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

std::optional<ReadRecorded> Recorder::handle_read(const HandleRead& read) {
  Storage* s = storage();
  if (s == nullptr) return std::nullopt;
  auto recorded = s->record_handle_read(read);
  if (!recorded) {
    failed(recorded.error());
    return std::nullopt;
  }
  *trace_ << read_recorded_line(recorded.value()) << "\n";
  return std::move(recorded.value());
}

void Recorder::reader_write(const ReaderWrite& write) {
  Storage* s = storage();
  if (s == nullptr) return;
  auto recorded = s->record_reader_write(write);
  if (!recorded) {
    failed(recorded.error());
    return;
  }
  *trace_ << "Реестр: запись в считыватель на " << write.port << " записана\n";
}

void Recorder::failed(const std::string& reason) {
  const std::string text = unavailable_text(reason);
  last_failure_ = reason;
  *trace_ << text << "\n";
  if (told_) return;
  told_ = true;
  if (notice_) notice_(text);
}

}  // namespace velt::registry

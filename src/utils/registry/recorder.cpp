#include "utils/registry/recorder.hpp"

namespace velt::registry {

std::string unavailable_text(const std::string& reason) {
  std::string text = kUnavailableText;
  text.replace(text.find("%s"), 2, reason);
  return text;
}

std::string set_aside_text(const std::string& damaged_file) {
  return "Файл реестра устройств повреждён и отложен как " + damaged_file + "; начат новый реестр.";
}

std::string read_recorded_line(const ReadRecorded& recorded) {
  std::string line = "Реестр: чтение ручки «" + recorded.shown_name + "» записано";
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
  *trace_ << text << "\n";
  if (told_) return;
  told_ = true;
  if (notice_) notice_(text);
}

}  // namespace velt::registry

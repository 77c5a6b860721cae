// Message boxes, file choosers and the wait box on Qt Widgets. Every box is modal to the whole
// application and has no owner window; the wait box is the exception: it is shown without
// blocking, because the window thread is busy with the transfer while it is up. Boxes carry the
// program's title as their caption, and every yes/no question has No as its default answer.
// File choosers start in the folder last used for their kind of file, or in the documents
// folder the first time.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "update/file_folders.hpp"
#include "utils/trace_log.hpp"

class QDialog;
class QProgressBar;

namespace velt::ui::qt {

// The fixed texts of the boxes. Warnings, notices and yes/no questions carry the program's
// title, not the name of its file.
inline constexpr const char* kBoxCaption = kTitle;
inline constexpr const char* kExportCaption = "Экспорт ячеек";
inline constexpr const char* kExportQuestion =
    "Экспортировать все ячейки в один файл?\n\n\"Нет\" - отдельные файлы для каждой ячейки";
inline constexpr const char* kWaitCaptionPrefix = "Пожалуйста подождите - ";
inline constexpr const char* kWaitText = "Загрузка...";

// U+2060: no line break on either side, and nothing to see.
inline constexpr QChar kWordJoiner{0x2060};
// The text a box shows: a word joiner after every slash of a short word, so that a port's name
// (pts/3, /dev/ttyUSB0) is never wrapped at a slash ("Офис (/" then "dev/pts/3)").
QString unbroken_short_paths(const QString& text);

// "Пожалуйста подождите - " and the milliseconds since the epoch.
std::string wait_caption(std::int64_t epoch_ms);
// "JSON (*.json)"; empty without a filter.
QString filter_text(const std::optional<FileFilter>& filter);
// The user's documents folder where there is one, else the home folder.
std::string documents_folder();

// The wait box: information icon, "Загрузка...", a progress bar and OK. It is painted from
// progress() while the transfer runs; no user input is handled meanwhile. OK only hides it.
class QtWaitBox : public WaitBox {
 public:
  QtWaitBox();
  ~QtWaitBox() override;
  void progress(std::size_t done, std::size_t total) override;
  void close() override;

  // The box while it is open, for tests.
  QDialog* dialog() const;

 private:
  void paint_now();

  std::unique_ptr<QDialog> dialog_;
  QProgressBar* bar_ = nullptr;
};

class ExchangeLogWindow;
class RegistryWindow;

class QtDialogs : public Dialogs {
 public:
  // `exchange_log`: the trace the exchange log window shows; without one it never opens.
  // `documents`: where the file choosers start the first time.
  explicit QtDialogs(TraceLog* exchange_log = nullptr, std::string documents = documents_folder());
  ~QtDialogs() override;
  QtDialogs(const QtDialogs&) = delete;
  QtDialogs& operator=(const QtDialogs&) = delete;

  void show_warning(const std::string& text) override;
  void show_information(const std::string& text) override;
  bool ask_yes_no(const std::string& text) override;
  ExportMode ask_export_mode() override;
  std::optional<std::string> open_file(const std::string& title,
                                       const std::optional<FileFilter>& filter) override;
  std::optional<std::string> save_file(const std::string& title, const std::string& proposed_name,
                                       const std::optional<FileFilter>& filter) override;
  std::optional<std::string> pick_folder(const std::optional<FileFilter>& files) override;
  std::unique_ptr<WaitBox> show_wait_window() override;
  void show_exchange_log() override;
  std::optional<std::size_t> choose_backup(const std::vector<backups::Entry>& entries,
                                           const std::optional<backups::Handle>& connected,
                                           const std::string& folder) override;
  void show_registry(registry::Recorder* registry) override;

  // Where the registry window hands its messages (the main window's dispatch).
  void set_message_sink(std::function<void(const Message&)> send) { send_ = std::move(send); }

  // The exchange log window once it has been opened, for tests.
  ExchangeLogWindow* exchange_log_window() const;
  // The registry window once it has been opened, for tests.
  RegistryWindow* registry_window() const;

 private:
  TraceLog* exchange_log_;
  FileFolders folders_;
  std::unique_ptr<ExchangeLogWindow> exchange_log_window_;
  std::function<void(const Message&)> send_;
  std::unique_ptr<RegistryWindow> registry_window_;
};

}  // namespace velt::ui::qt

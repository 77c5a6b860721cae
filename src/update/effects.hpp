// Everything an update step may do to the outside world, passed in as one struct. The program
// binds Qt dialogs, the Qt serial backend, the system clock and std::cout; tests bind fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "utils/backups.hpp"
#include "utils/clock.hpp"
#include "utils/registry/recorder.hpp"
#include "utils/serial.hpp"

namespace velt {

// A file-type filter of a file dialog, for example {"JSON", "json"}.
struct FileFilter {
  std::string name;
  std::string extension;
  bool operator==(const FileFilter&) const = default;
};

enum class ExportMode { SingleFile, FilePerCell, Cancelled };

// The box shown during long KV-L transfers. Closing it more than once is harmless; the
// destructor closes it too.
class WaitBox {
 public:
  virtual ~WaitBox() = default;
  // Exchanges done of the expected total; the box repaints itself from here.
  virtual void progress(std::size_t done, std::size_t total) = 0;
  virtual void close() = 0;
};

// Modal boxes and file choosers. Paths are UTF-8 text; `title` may be empty (the chooser's own
// title).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void show_warning(const std::string& text) = 0;
  // A box with the information icon and OK.
  virtual void show_information(const std::string& text) = 0;
  // True only for Yes. Every yes/no question guards something that writes to a device, wipes
  // cells or replaces files, so No is the default: Enter and Escape answer No.
  virtual bool ask_yes_no(const std::string& text) = 0;
  virtual ExportMode ask_export_mode() = 0;
  virtual std::optional<std::string> open_file(const std::string& title,
                                               const std::optional<FileFilter>& filter) = 0;
  virtual std::optional<std::string> save_file(const std::string& title,
                                               const std::string& proposed_name,
                                               const std::optional<FileFilter>& filter) = 0;
  // A folder for files of the filter's kind (the per-cell export).
  virtual std::optional<std::string> pick_folder(const std::optional<FileFilter>& files) = 0;
  virtual std::unique_ptr<WaitBox> show_wait_window() = 0;
  // Opens the exchange log window (the trace as it is written), or brings it to the front. It
  // stays open beside the main window and does not block.
  virtual void show_exchange_log() = 0;
  // The list of backups (newest first), shown only for `connected` at first when one is given;
  // "Показать в папке" is handled inside. The position in `entries` of the backup to open, or
  // none when the list was closed.
  virtual std::optional<std::size_t> choose_backup(const std::vector<backups::Entry>& entries,
                                                   const std::optional<backups::Handle>& connected,
                                                   const std::string& folder) = 0;
  // Opens the site registry's window over `registry` (none: the window says the registry is
  // unavailable), or brings it to the front with what the registry holds now. It stays open
  // beside the main window and does not block.
  virtual void show_registry(registry::Recorder* registry) = 0;
};

struct Effects {
  Link& link;
  Dialogs& dialogs;
  LocalClock local_time;
  std::ostream& trace;
  // The site registry every successful read and write is recorded in; none records nothing.
  registry::Recorder* registry = nullptr;
};

}  // namespace velt

// A scripted stand-in for the dialogs: records every call and answers from queued answers
// (Cancel / No / nothing when the queue is empty).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "update/effects.hpp"

namespace velt::testing {

class FakeDialogs : public Dialogs {
 public:
  struct FileCall {
    std::string kind;  // "open", "save", "folder"
    std::string title;
    std::string proposed_name;
    std::optional<FileFilter> filter;
  };
  struct WaitRecord {
    bool closed = false;
    // Every (done, total) pair passed to the box, in call order.
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    // Order of events across boxes and warnings: "wait-open", "wait-close", "warning".
  };

  void show_warning(const std::string& text) override {
    warnings.push_back(text);
    // The text is folded into the event so one ordered list shows warnings, information, questions
    // and waits interleaved.
    events.push_back("warning:" + text);
  }
  void show_information(const std::string& text) override {
    informations.push_back(text);
    events.push_back("information:" + text);
  }
  bool ask_yes_no(const std::string& text) override {
    questions.push_back(text);
    events.push_back("question:" + text);
    if (yes_no_answers.empty()) return false;
    // Answers are used front first, one per question; a test queues them in the order the
    // questions will come.
    bool a = yes_no_answers.front();
    yes_no_answers.pop_front();
    return a;
  }
  ExportMode ask_export_mode() override {
    events.push_back("export-mode");
    ++export_mode_asked;
    if (export_mode_answers.empty()) return ExportMode::Cancelled;
    auto a = export_mode_answers.front();
    export_mode_answers.pop_front();
    return a;
  }
  std::optional<std::string> open_file(const std::string& title,
                                       const std::optional<FileFilter>& filter) override {
    // An open call has no proposed name, so it is recorded as empty.
    file_calls.push_back({"open", title, "", filter});
    events.push_back("open-file");
    return next_path();
  }
  std::optional<std::string> save_file(const std::string& title, const std::string& proposed_name,
                                       const std::optional<FileFilter>& filter) override {
    file_calls.push_back({"save", title, proposed_name, filter});
    events.push_back("save-file");
    return next_path();
  }
  std::optional<std::string> pick_folder(const std::optional<FileFilter>& files) override {
    // A folder pick has no title; its file filter is kept in the filter field.
    file_calls.push_back({"folder", "", "", files});
    events.push_back("folder");
    return next_path();
  }

  class Box : public WaitBox {
   public:
    Box(FakeDialogs& owner, std::shared_ptr<WaitRecord> record)
        : owner_(owner), record_(std::move(record)) {}
    // A box dropped without an explicit close still logs its "wait-close", so tests see every box
    // close even when the caller only lets the pointer go.
    ~Box() override { close(); }
    void progress(std::size_t done, std::size_t total) override {
      record_->progress.emplace_back(done, total);
    }
    void close() override {
      // The flag keeps the event to one per box: an explicit close followed by the destructor logs
      // "wait-close" only once.
      if (!record_->closed) owner_.events.push_back("wait-close");
      record_->closed = true;
    }

   private:
    // Held by reference, so a box must not outlive the FakeDialogs that made it.
    FakeDialogs& owner_;
    std::shared_ptr<WaitRecord> record_;
  };

  std::unique_ptr<WaitBox> show_wait_window() override {
    // The record is shared between the box and wait_boxes, so a test can still read its progress
    // and closed flag after the box is destroyed.
    auto record = std::make_shared<WaitRecord>();
    wait_boxes.push_back(record);
    events.push_back("wait-open");
    return std::make_unique<Box>(*this, record);
  }

  void show_exchange_log() override {
    ++exchange_log_shown;
    events.push_back("exchange-log");
    // An unset callback is skipped, so by default showing the log only counts and logs it.
    if (open_exchange_log) open_exchange_log();
  }

  std::optional<std::size_t> choose_backup(const std::vector<backups::Entry>& entries,
                                           const std::optional<backups::Handle>& connected,
                                           const std::string& folder) override {
    // The arguments are copied, so a test can check the list shown even after the caller's vectors
    // change.
    backup_lists.push_back({entries, connected, folder});
    events.push_back("backups");
    if (backup_choices.empty()) return std::nullopt;
    auto a = backup_choices.front();
    backup_choices.pop_front();
    return a;
  }

  void show_registry(registry::Recorder* registry) override {
    ++registry_shown;
    events.push_back("registry");
    if (open_registry) open_registry(registry);
  }

  // Open, save and folder calls all take from this one queue, in call order; a queued nullopt and
  // an empty queue both read as cancelled.
  std::optional<std::string> next_path() {
    if (paths.empty()) return std::nullopt;
    auto p = paths.front();
    paths.pop_front();
    return p;
  }

  // What opening the exchange log does (a test may show the real window).
  std::function<void()> open_exchange_log;

  // What opening the registry window does (a test may show the real window).
  std::function<void(registry::Recorder*)> open_registry;

  // Scripted answers.
  std::deque<bool> yes_no_answers;
  std::deque<ExportMode> export_mode_answers;
  std::deque<std::optional<std::string>> paths;  // nullopt = cancelled
  // Which backup of the shown list is opened (nullopt = the list is closed).
  std::deque<std::optional<std::size_t>> backup_choices;

  // What was asked.
  std::vector<std::string> warnings;
  std::vector<std::string> informations;
  std::vector<std::string> questions;
  std::vector<FileCall> file_calls;
  std::vector<std::shared_ptr<WaitRecord>> wait_boxes;
  // The single ordered log of every call above, used to check the order of dialogs across kinds.
  std::vector<std::string> events;
  struct BackupList {
    std::vector<backups::Entry> entries;
    std::optional<backups::Handle> connected;
    std::string folder;
  };
  std::vector<BackupList> backup_lists;
  // Counted separately from events so a test can check how often the mode was asked without
  // scanning the log.
  int export_mode_asked = 0;
  int exchange_log_shown = 0;
  int registry_shown = 0;
};

}  // namespace velt::testing

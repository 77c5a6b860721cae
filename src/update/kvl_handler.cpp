// The KV-L screen messages: edits of the memory image, the file exports and imports, and the
// device exchanges (memory dump and upload, clock, text record).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "update/kvl_backups.hpp"
#include "update/kvl_files.hpp"
#include "update/registry_records.hpp"
#include "update/update.hpp"
#include "utils/backups.hpp"
#include "utils/display_time.hpp"
#include "utils/identify.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/overloaded.hpp"
#include "utils/registry/handle_jobs.hpp"
#include "utils/registry/revoke.hpp"

namespace velt {
namespace {

constexpr const char* kMismatchWarning = kvl::kUploadMismatchText;
constexpr const char* kNoDumpWarning = "Сначала выполните выгрузку данных из ручки";
constexpr const char* kNothingToWriteNote = "Изменений нет, ничего не записано";
constexpr const char* kUncheckedWarning =
    "Данные отправлены в ручку, но проверить их не удалось: чтение после записи не прошло.";
// The revoke jobs of the registry carried out on the connected handle.
constexpr const char* kRevokeQuestion = "Удалить из ручки карты, отозванные в реестре: ";
constexpr const char* kRevokeQuestionEnd =
    "?\nИзменённые блоки будут перезаписаны; прежнее содержимое сохранится в резервной копии.";
constexpr const char* kRevokeFailedWarning = "Карты не отозваны, задания не выполнены: ";
constexpr const char* kRevokeNoRegistryWarning =
    "Реестр устройств недоступен: карты не отозваны, в ручку ничего не записано.";
constexpr const char* kRevokeNotMarkedWarning =
    "Карты удалены из ручки, но реестр не отметил задания выполненными: ";
constexpr const char* kNoRevokeLeftNote =
    "В этой ручке нет карт, которые нужно отозвать: ничего не записано";
constexpr const char* kRevokeDoneNote = "Карты удалены из ручки: ";

// Where the data came from: "Склад, COM3, считаны 2025-03-21 14:05:09", or "резервная копия
// Склад_COM3_2025-03-21_14-05-09.bin".
std::string source_text(const ImageSource& source) {
  if (source.backup_file) return "резервная копия " + *source.backup_file;
  std::string out;
  if (source.device_text && !source.device_text->empty()) out = *source.device_text + ", ";
  out += source.port.value_or("порт не выбран");
  if (!source.read_at.empty()) out += ", считаны " + display_time(source.read_at);
  return out;
}

// "Ручка на COM3 не та, с которой считаны данные, или её изменили после чтения: пользователей
// 3, а не 5.\nДанные: Склад, COM3, считаны 2025-03-21 14:05:09.\nЗаписать их в эту ручку?"
std::string other_handle_question(const ImageSource& source, const std::optional<std::string>& port,
                                  const std::string& difference) {
  return "Ручка на " + port.value_or("") +
         " не та, с которой считаны данные, или её изменили после чтения: " + difference +
         ".\nДанные: " + source_text(source) + ".\nЗаписать их в эту ручку?";
}

// Runs one long transfer with the keep-alive ping held off and the wait box on screen. The
// transfer gives the warning to show, or none on success. The box is closed before any
// warning, and the keep-alive flag comes back as it was.
template <class Transfer>
void run_transfer(App& app, Effects& fx, Transfer&& transfer) {
  const bool keep_alive = app.keep_alive;
  app.keep_alive = false;
  std::unique_ptr<WaitBox> box = fx.dialogs.show_wait_window();
  const kvl::Progress progress = [&box](std::size_t done, std::size_t total) {
    if (box) box->progress(done, total);
  };
  const std::optional<std::string> warning = transfer(progress);
  if (box) box->close();
  if (warning) fx.dialogs.show_warning(*warning);
  app.keep_alive = keep_alive;
}

void mem_dump(App& app, Effects& fx) {
  bool dumped = false;
  run_transfer(app, fx, [&](const kvl::Progress& progress) -> std::optional<std::string> {
    auto result = kvl::dump_memory(fx.link, fx.trace, progress);
    if (!result) return kvl::failure_text(result.error());
    if (!result->empty()) {
      dumped = true;
      app.memory_image = std::move(result.value());
      app.image_source = kvl::source_of_read(app, fx, app.memory_image);
      app.image_from_file = false;
    }
    return std::nullopt;
  });
  // After the wait box has closed, since a backup that fails is told in a box of its own.
  if (dumped) {
    const auto backup = kvl::keep_dump(app, fx, app.memory_image);
    if (auto recorded = record_handle_read(app, fx, app.memory_image, app.device_text, backup)) {
      app.image_source->registry_handle = recorded->handle_id;
    }
  }
  // Also after a failed dump, from the image as it stands.
  if (app.memory_image.size() >= kvl::kSettingsSize) {
    app.admin_pin_text = kvl::admin_pin_from_image(app.memory_image);
  }
}

// The handle on the selected port as read just before a write: 0x0000-0x0FFF, the text record
// it answered with, the backup that keeps it and how the registry recorded it.
struct ReadBeforeWrite {
  Bytes region;
  std::optional<std::string> text;
  std::optional<std::string> backup;
  // The handle is the one the image was read from, as it was then: its region is byte for
  // byte the one read (bytes 8-9, which no write changes, included).
  bool same_as_read = false;
  std::optional<registry::ReadRecorded> recorded;
};

// Reads the handle's 0x0000-0x0FFF through the dump's guarded block reader, keeps it as a
// backup of this handle and records the read in the registry, all before any write. None when
// the handle did not answer (the warning was shown, after `what_failed` if any).
std::optional<ReadBeforeWrite> read_before_write(App& app, Effects& fx,
                                                 const std::string& what_failed = {}) {
  std::optional<Bytes> current;
  // The text record the handle answers with now: the one plugged in may not be the one whose
  // text was read when the port was chosen.
  std::optional<std::string> handle_text;
  run_transfer(app, fx, [&](const kvl::Progress& progress) -> std::optional<std::string> {
    handle_text = read_text(fx.link, fx.trace);
    auto read = kvl::read_region(fx.link, fx.trace, progress);
    if (!read) {
      return (what_failed.empty() ? std::string() : what_failed + "\n") +
             kvl::failure_text(read.error());
    }
    current = std::move(read.value());
    return std::nullopt;
  });
  if (!current) return std::nullopt;
  ReadBeforeWrite out;
  out.region = std::move(*current);
  out.text = handle_text ? handle_text : app.device_text;
  // After the wait box has closed (a failed backup is told in a box).
  out.backup = kvl::keep_region(app, fx, out.region, out.text);
  out.same_as_read = app.image_source && out.region == app.image_source->region;
  // The same region is the same registered handle; otherwise the registry's rules say which.
  const std::optional<std::int64_t> known =
      out.same_as_read ? app.image_source->registry_handle : std::nullopt;
  out.recorded = record_handle_read(app, fx, out.region, out.text, out.backup, known);
  return out;
}

// Sends `writes` of `wanted` to the handle, then reads the whole region back and compares it.
// A failure is told with `what_failed` (if any) before the reason, naming `backup` as what the
// handle held. True when everything was written and read back as sent.
bool write_changes(App& app, Effects& fx, ByteView wanted,
                   const std::vector<kvl::RegionWrite>& writes,
                   const std::optional<std::string>& backup, const std::string& what_failed) {
  bool written = false;
  run_transfer(app, fx, [&](const kvl::Progress& progress) -> std::optional<std::string> {
    std::size_t sent = 0;
    const std::size_t total = writes.size() + kvl::kRegionBlocks;
    const kvl::RegionProgress passes{[&](std::size_t done, std::size_t) {
                                       sent = done;
                                       if (progress) progress(done, total);
                                     },
                                     [&](std::size_t blocks, std::size_t) {
                                       if (progress) progress(writes.size() + blocks, total);
                                     }};
    auto result = kvl::write_region_changes(fx.link, fx.trace, wanted, writes, passes);
    if (result) {
      written = true;
      return std::nullopt;
    }
    const std::string lead = what_failed.empty() ? std::string() : what_failed + "\n";
    if (std::holds_alternative<kvl::UploadMismatch>(result.error())) {
      return lead + kMismatchWarning + "\n" + backups::partly_written_text(backup);
    }
    const std::string reason = kvl::failure_text(std::get<kvl::ProtocolFailure>(result.error()));
    // Every write went out and only the read-back failed: the data was sent, unchecked (a line
    // that went dead may have taken only some of it).
    if (sent == writes.size()) {
      return lead + kUncheckedWarning + "\n" + reason + "\n" + backups::partly_written_text(backup);
    }
    return lead + reason + "\n" + backups::partly_written_text(backup);
  });
  return written;
}

// The handle the data was read from now holds `region` (with its own bytes 8-9): the next
// upload compares with that.
void now_holds(App& app, Effects& fx, const ReadBeforeWrite& read, Bytes region) {
  region[8] = read.region[8];
  region[9] = read.region[9];
  const std::optional<std::int64_t> handle =
      read.recorded ? std::optional(read.recorded->handle_id) : app.image_source->registry_handle;
  app.image_source = kvl::source_of_read(app, fx, region);
  app.image_source->device_text = read.text;
  app.image_source->registry_handle = handle;
}

// An upload writes users, settings and the administrator PIN over the handle's own, so only
// an image read from a handle (or opened from its backup) is ever written, and only onto the
// handle it was read from as it was then, unless the operator says otherwise. The handle's
// 0x0000-0x0FFF is read first and kept as its backup; then only the writes whose bytes differ
// go out, and the whole region is read back.
void mem_upload(App& app, Effects& fx) {
  if (!app.image_source) {
    fx.dialogs.show_warning(kNoDumpWarning);
    return;
  }
  const auto read = read_before_write(app, fx);
  if (!read) return;

  const ImageSource& source = *app.image_source;
  // Another handle, or this one changed since it was read: only the operator's "Да" writes.
  if (!read->same_as_read) {
    const auto difference =
        kvl::region_difference(source.region, read->region, source.device_text, read->text);
    const std::string what = difference.any() ? kvl::difference_text(difference, read->text)
                                              : std::string("содержимое памяти");
    if (!fx.dialogs.ask_yes_no(other_handle_question(source, app.selected_port, what))) return;
  }

  const auto writes = kvl::changed_writes(read->region, app.memory_image);
  if (writes.empty()) {
    fx.trace << kNothingToWriteNote << "\n";
    fx.dialogs.show_information(kNothingToWriteNote);
    return;
  }
  // The image stays as edited whatever the outcome.
  if (!write_changes(app, fx, app.memory_image, writes, read->backup, {})) return;
  // Data written on the operator's word onto another handle stays the data of the handle it
  // was read from.
  if (read->same_as_read) now_holds(app, fx, *read, kvl::region_of(app.memory_image));
}

// "04a1b2c3, 11223344"
std::string registry_cards(const std::vector<std::string>& uids) {
  std::string cards;
  for (const std::string& uid : uids) cards += (cards.empty() ? "" : ", ") + uid;
  return cards;
}

// "Удалить из ручки карты, отозванные в реестре: 04a1b2c3? ..."
std::string revoke_question(const std::vector<std::string>& uids) {
  return std::string(kRevokeQuestion) + registry_cards(uids) + kRevokeQuestionEnd;
}

// Carries out the registry's revoke jobs named on the screen on the handle on the selected
// port. The handle's own 0x0000-0x0FFF is read first (kept as a backup and recorded); the cards
// are cleared in that, as clearing their UID in the users tab does, and only the blocks that
// differ are written and then read back. Only then is each job marked done on the handle, with
// that backup. The screen's image is not written: its other edits stay for an upload.
void revoke_cards(App& app, Effects& fx) {
  const std::vector<std::string> named = app.pending_revokes;
  if (named.empty()) return;
  if (!fx.dialogs.ask_yes_no(revoke_question(named))) return;
  const std::string not_done = kRevokeFailedWarning + registry_cards(named);
  const auto read = read_before_write(app, fx, not_done);
  if (!read) return;
  registry::Storage* store = fx.registry != nullptr ? fx.registry->storage() : nullptr;
  if (store == nullptr || !read->recorded) {
    fx.dialogs.show_warning(kRevokeNoRegistryWarning);
    return;
  }
  auto pending = store->pending_jobs(read->recorded->handle_id);
  if (!pending) {
    fx.registry->failed(pending.error());
    fx.dialogs.show_warning(kRevokeNoRegistryWarning);
    return;
  }
  // The cards named in the question that this handle, as read now, still has to lose.
  const auto jobs = registry::jobs_of_cards(pending.value(), named);
  if (jobs.empty()) {
    fx.trace << kNoRevokeLeftNote << "\n";
    fx.dialogs.show_information(kNoRevokeLeftNote);
    return;
  }
  const registry::JobsPlan plan = registry::plan_jobs(read->region, jobs);
  const auto writes = kvl::changed_writes(read->region, plan.wanted);
  const std::string cards = registry::cards_text(jobs);
  if (!writes.empty() && !write_changes(app, fx, plan.wanted, writes, read->backup,
                                        std::string(kRevokeFailedWarning) + cards)) {
    return;
  }
  const registry::WrittenHandle written{*read->recorded,
                                        plan.wanted,
                                        app.selected_port.value_or(""),
                                        app.device_name.value_or(""),
                                        read->text.value_or(""),
                                        registry::iso_time(fx.local_time())};
  if (auto finished = registry::finish_jobs(*fx.registry, written, jobs, read->backup); !finished) {
    fx.registry->failed(finished.error());
    fx.dialogs.show_warning(std::string(kRevokeNotMarkedWarning) + cards);
    return;
  }
  fx.trace << kRevokeDoneNote << cards << "\n";
  for (const auto& job : jobs) std::erase(app.pending_revokes, job.uid);
  // The screen shows the handle as read: it loses the cards too, and the next upload compares
  // with the handle as written.
  if (read->same_as_read) {
    for (const auto& job : jobs) {
      app.memory_image = registry::revoke_in_image(app.memory_image, job.uid).image;
    }
    now_holds(app, fx, *read, plan.wanted);
  }
}

}  // namespace

void update_kvl(App& app, const KvLMessage& message, Effects& fx) {
  std::visit(Overloaded{
                 [&](const kvl::CardEdited& m) {
                   if (!kvl::edit_card(app, m.row, m.is_uid, m.text))
                     fx.trace << "некорректный формат\n";
                 },
                 [&](const kvl::SettingsUpdate& m) { kvl::choose_setting(app, m.index, m.option); },
                 [&](const kvl::AdminPasswdEdited& m) { kvl::edit_admin_pin(app, m.text); },
                 [&](const kvl::SettingsTab&) { app.kvl_tab = 0; },
                 [&](const kvl::CardsTab&) { app.kvl_tab = 1; },
                 [&](const kvl::JournalTab&) { app.kvl_tab = 2; },
                 [&](const kvl::MemDump&) { mem_dump(app, fx); },
                 [&](const kvl::ExportJournal&) { kvl::export_journal(app, fx); },
                 [&](const kvl::ExportCards&) { kvl::export_cards(app, fx); },
                 [&](const kvl::ImportCards&) { kvl::import_cards(app, fx); },
                 [&](const kvl::ExportSettings&) { kvl::export_settings(app, fx); },
                 [&](const kvl::ImportSettings&) { kvl::import_settings(app, fx); },
                 [&](const kvl::MemUpload&) { mem_upload(app, fx); },
                 [&](const kvl::TimeSync&) {
                   app.time_text = format_time(fx.local_time(), kClockPattern);
                   kvl::sync_clock(fx.link, app.time_text);
                 },
                 [&](const kvl::CustomDataChange& m) { app.device_text = m.text; },
                 [&](const kvl::SaveCustomData&) {
                   // A name written gives the handle its name (the hint to name it goes).
                   if (kvl::send_text(fx.link, fx.trace, app.device_text)) {
                     app.handle_unnamed = app.device_text.value_or("").empty();
                   }
                 },
                 [&](const kvl::RevokeCards&) { revoke_cards(app, fx); },
             },
             message);
}

}  // namespace velt

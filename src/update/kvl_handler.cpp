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
#include "utils/identify.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/overloaded.hpp"

namespace velt {
namespace {

constexpr const char* kMismatchWarning = kvl::kUploadMismatchText;
constexpr const char* kNoDumpWarning = "Сначала выполните выгрузку данных из ручки";
constexpr const char* kNothingToWriteNote = "Изменений нет, ничего не записано";
constexpr const char* kUncheckedWarning =
    "Данные отправлены в ручку, но проверить их не удалось: чтение после записи не прошло.";

// Where the data came from: "Склад, COM3, считаны 2025-03-21 14:05:09", or "резервная копия
// Склад_COM3_2025-03-21_14-05-09.bin".
std::string source_text(const ImageSource& source) {
  if (source.backup_file) return "резервная копия " + *source.backup_file;
  std::string out;
  if (source.device_text && !source.device_text->empty()) out = *source.device_text + ", ";
  out += source.port.value_or("порт не выбран");
  if (!source.read_at.empty()) out += ", считаны " + source.read_at;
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
  if (dumped) record_handle_read(app, fx, kvl::keep_dump(app, fx, app.memory_image));
  // Also after a failed dump, from the image as it stands.
  if (app.memory_image.size() >= kvl::kSettingsSize) {
    app.admin_pin_text = kvl::admin_pin_from_image(app.memory_image);
  }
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
  std::optional<Bytes> current;
  // The text record the handle answers with now: the one plugged in may not be the one whose
  // text was read when the port was chosen.
  std::optional<std::string> handle_text;
  run_transfer(app, fx, [&](const kvl::Progress& progress) -> std::optional<std::string> {
    handle_text = read_text(fx.link, fx.trace);
    auto read = kvl::read_region(fx.link, fx.trace, progress);
    if (!read) return kvl::failure_text(read.error());
    current = std::move(read.value());
    return std::nullopt;
  });
  if (!current) return;
  // Before any write, and after the wait box has closed (a failed backup is told in a box).
  if (!handle_text) handle_text = app.device_text;
  const std::optional<std::string> backup = kvl::keep_region(app, fx, *current, handle_text);

  const ImageSource& source = *app.image_source;
  // Another handle, or this one changed since it was read: only the operator's "Да" writes.
  const bool same_as_read = *current == source.region;
  if (!same_as_read) {
    const auto difference =
        kvl::region_difference(source.region, *current, source.device_text, handle_text);
    const std::string what = difference.any() ? kvl::difference_text(difference, handle_text)
                                              : std::string("содержимое памяти");
    if (!fx.dialogs.ask_yes_no(other_handle_question(source, app.selected_port, what))) return;
  }

  const auto writes = kvl::changed_writes(*current, app.memory_image);
  if (writes.empty()) {
    fx.trace << kNothingToWriteNote << "\n";
    fx.dialogs.show_information(kNothingToWriteNote);
    return;
  }
  // The image stays as edited whatever the outcome.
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
    auto result = kvl::write_region_changes(fx.link, fx.trace, app.memory_image, writes, passes);
    if (result) {
      written = true;
      return std::nullopt;
    }
    if (std::holds_alternative<kvl::UploadMismatch>(result.error())) {
      return std::string(kMismatchWarning) + "\n" + backups::partly_written_text(backup);
    }
    const std::string reason = kvl::failure_text(std::get<kvl::ProtocolFailure>(result.error()));
    // Every write went out and only the read-back failed: the data was sent, unchecked (a line
    // that went dead may have taken only some of it).
    if (sent == writes.size()) {
      return std::string(kUncheckedWarning) + "\n" + reason + "\n" +
             backups::partly_written_text(backup);
    }
    return reason + "\n" + backups::partly_written_text(backup);
  });
  if (!written || !same_as_read) return;
  // The handle the data was read from now holds the image's 0x0000-0x0FFF with its own bytes
  // 8-9: the next upload compares with that. Data written on the operator's word onto another
  // handle stays the data of the handle it was read from.
  Bytes region = kvl::region_of(app.memory_image);
  region[8] = (*current)[8];
  region[9] = (*current)[9];
  app.image_source = kvl::source_of_read(app, fx, region);
  app.image_source->device_text = handle_text;
}

}  // namespace

void update_kvl(App& app, const KvLMessage& message, Effects& fx) {
  std::visit(
      Overloaded{
          [&](const kvl::CardEdited& m) {
            if (!kvl::edit_card(app, m.row, m.is_uid, m.text)) fx.trace << "некорректный формат\n";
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
          [&](const kvl::SaveCustomData&) { kvl::write_text(fx.link, fx.trace, app.device_text); },
      },
      message);
}

}  // namespace velt

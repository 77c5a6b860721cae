// The KV-L screen messages: edits of the memory image, the file exports and imports, and the
// device exchanges (memory dump and upload, clock, text record).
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
#include "utils/kv_l/protocol.hpp"
#include "utils/overloaded.hpp"
#include "utils/port_error.hpp"

namespace velt {
namespace {

constexpr const char* kProgrammingModeWarning = kvl::kProgrammingModeText;
constexpr const char* kMismatchWarning = kvl::kUploadMismatchText;
constexpr const char* kNoDumpWarning = "Сначала выполните выгрузку данных из ручки";

// "Данные считаны с другого устройства: Склад (COM3). Записать их в эту ручку?"
std::string other_device_question(const ImageSource& source) {
  return "Данные считаны с другого устройства: " + source.device_text.value_or("") + " (" +
         source.port.value_or("") + "). Записать их в эту ручку?";
}

// A port that failed at any step of a transfer (it has left the link's slot) is named by its
// own text; any other failure, a device streaming past the reply ceiling included, means a
// handle that does not answer as it would in its programming mode.
std::string failure_text(const kvl::ProtocolFailure& failure, const Link& link) {
  if (failure.port_error && !link.has_port()) {
    return port_error_text(TransportError{failure.message});
  }
  return kProgrammingModeWarning;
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
    if (!result) return failure_text(result.error(), fx.link);
    if (!result->empty()) {
      dumped = true;
      app.memory_image = std::move(result.value());
      app.image_source = ImageSource{app.selected_port, app.device_text};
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
// an image read from a handle is ever written, and one read from another port only when the
// operator says so.
void mem_upload(App& app, Effects& fx) {
  if (!app.image_source) {
    fx.dialogs.show_warning(kNoDumpWarning);
    return;
  }
  if (app.image_source->port != app.selected_port &&
      !fx.dialogs.ask_yes_no(other_device_question(*app.image_source))) {
    return;
  }
  // The image stays as edited whatever the outcome.
  run_transfer(app, fx, [&](const kvl::Progress& progress) -> std::optional<std::string> {
    // Once the handle has answered the probe, any later failure may leave it partly written.
    bool answered = false;
    const kvl::Progress watched = [&](std::size_t done, std::size_t total) {
      answered = answered || done > 0;
      if (progress) progress(done, total);
    };
    auto result = kvl::upload_memory(fx.link, fx.trace, app.memory_image, watched);
    if (result) return std::nullopt;
    const std::string warning =
        std::holds_alternative<kvl::UploadMismatch>(result.error())
            ? std::string(kMismatchWarning)
            : failure_text(std::get<kvl::ProtocolFailure>(result.error()), fx.link);
    if (!answered) return warning;
    return warning + "\n" +
           backups::partly_written_text(kvl::backup_of_port(app, app.selected_port));
  });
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

// velt-cli's KV-L commands: backup, restore, journal, the users and settings files, clock, text
// and the registry's revoke jobs, each on one handle after another.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "cli/backups.hpp"
#include "cli/device_session.hpp"
#include "cli/file_checks.hpp"
#include "cli/handle_memory.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "cli/registry_commands.hpp"
#include "utils/clock.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/journal.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/kv_l/settings.hpp"

namespace velt::cli {

Status<FileFailure> prepare_kvl(const Request& request, const std::string& backup_folder,
                                registry::Recorder* registry, Prepared& prepared) {
  auto fixed = [&](std::uintmax_t size, const char* what) -> Result<Bytes, FileFailure> {
    auto bytes = read_input_file(request.file, size);
    if (!bytes) {
      // A file larger than it may be is the wrong size, not unreadable.
      if (bytes.error() != too_large_text(size)) {
        return fail(
            FileFailure{"не удалось прочитать файл " + request.file + ": " + bytes.error()});
      }
    } else if (bytes->size() == size) {
      return std::move(bytes.value());
    }
    return fail(FileFailure{std::string(what) + " " + request.file + " должен содержать " +
                            std::to_string(size) + " байт"});
  };
  switch (request.command) {
    case Command::KvlRestore: {
      if (auto entry = backup_entry_of(request.file, backup_folder, registry)) {
        prepared.file_device_text = entry->device_text;
      }
      // A kept backup of the part a restore writes (what an import or restore read before
      // writing) is taken as well as a whole image.
      if (auto part = kept_region_backup(request.file, backup_folder, registry)) {
        prepared.image = std::move(*part);
        break;
      }
      auto image = fixed(kvl::kMemorySize, "файл образа");
      if (!image) return fail(image.error());
      prepared.image = std::move(image.value());
      break;
    }
    case Command::KvlUsersImport: {
      auto table = fixed(kvl::kUserTableSize, "файл пользователей");
      if (!table) return fail(table.error());
      prepared.file_bytes = std::move(table.value());
      break;
    }
    case Command::KvlSettingsImport: {
      auto block = fixed(kvl::kSettingsSize, "файл настроек");
      if (!block) return fail(block.error());
      prepared.file_bytes = std::move(block.value());
      break;
    }
    default:
      break;
  }
  return Ok{};
}

namespace {

// 0x0A3F
std::string hex_address(std::size_t address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(address >> shift) & 0xF];
  return out;
}

class KvlCommands final : public DeviceCommands {
 public:
  KvlCommands(const Request& request, Environment& env, std::ostream& trace,
              const Prepared& prepared)
      : request_(request),
        env_(env),
        trace_(trace),
        prepared_(prepared),
        keeper_(request, env, trace) {}

  void on_device(DeviceResult& result, Link& link, const HandleInfo& device) override {
    handle_ = device;
    backup_file_.reset();
    handle_text_.reset();
    switch (request_.command) {
      case Command::KvlBackup:
        backup(result, link);
        break;
      case Command::KvlRestore:
        import_part(result, link, [this](Bytes& region) {
          // The handle keeps its own bytes 8-9; everything else of 0x0000-0x0FFF is the file's.
          const Byte own[2] = {region[8], region[9]};
          std::copy_n(prepared_.image.begin(), kvl::kRegionSize, region.begin());
          region[8] = own[0];
          region[9] = own[1];
        });
        break;
      case Command::KvlJournal:
        journal(result, link);
        break;
      case Command::KvlUsersExport:
        export_part(result, link, [](ByteView image) { return kvl::users_file(image); });
        break;
      case Command::KvlSettingsExport:
        export_part(result, link, [](ByteView image) { return kvl::settings_file(image); });
        break;
      case Command::KvlUsersImport:
        import_part(result, link,
                    [this](Bytes& image) { kvl::apply_users_file(image, prepared_.file_bytes); });
        break;
      case Command::KvlSettingsImport:
        import_part(result, link, [this](Bytes& image) {
          kvl::apply_settings_file(image, prepared_.file_bytes);
        });
        break;
      case Command::KvlClock:
        clock(result, link);
        break;
      case Command::KvlText:
        text(result, link);
        break;
      case Command::KvlJobs:
        jobs(result, link);
        break;
      default:
        break;
    }
  }

 private:
  std::optional<Bytes> dump(DeviceResult& result, Link& link, MemoryScope scope) {
    auto memory = read_handle_memory(env_, handle_, link, trace_, scope, keeper_);
    if (!memory) {
      result.message = memory.error();
      return std::nullopt;
    }
    backup_file_ = memory->backup_file;
    handle_text_ = memory->device_text;
    if (backup_file_) result.details["backup"] = *backup_file_;
    return std::move(memory->image);
  }

  // The registry's pending revoke jobs of this handle, carried out on 0x0000-0x0FFF as read.
  void jobs(DeviceResult& result, Link& link) {
    auto region = dump(result, link, MemoryScope::SettingsAndUsers);
    if (!region) return;
    carry_out_jobs(result, env_, link, trace_, handle_,
                   ReadForJobs{std::move(*region), keeper_.recorded(), handle_text_, backup_file_});
  }

  void backup(DeviceResult& result, Link& link) {
    const auto image = dump(result, link, MemoryScope::Whole);
    if (!image) return;
    const std::string path = file_for_port(request_.file, result.port);
    if (!write_output(result, path, *image, FileAccess::OwnerOnly)) return;
    result.details["bytes"] = image->size();
    succeed(result, "память сохранена в " + path + " (" + std::to_string(image->size()) + " байт)");
  }

  void journal(DeviceResult& result, Link& link) {
    const auto image = dump(result, link, MemoryScope::Whole);
    if (!image) return;
    const auto entries = kvl::journal_entries(*image);
    const std::string csv = kvl::journal_csv(entries);
    const std::string path = file_for_port(request_.file, result.port);
    if (!write_output(result, path, ByteView(reinterpret_cast<const Byte*>(csv.data()), csv.size()),
                      FileAccess::Default))
      return;
    result.details["entries"] = entries.size();
    succeed(result, "журнал (" + std::to_string(entries.size()) + " записей) сохранён в " + path);
  }

  template <class Part>
  void export_part(DeviceResult& result, Link& link, Part part) {
    const auto image = dump(result, link, MemoryScope::SettingsAndUsers);
    if (!image) return;
    const Bytes bytes = part(*image);
    const std::string path = file_for_port(request_.file, result.port);
    if (!write_output(result, path, bytes, FileAccess::OwnerOnly)) return;
    succeed(result, "сохранено в " + path);
  }

  // The handle's 0x0000-0x0FFF as read, with the file's part put in: only the writes whose
  // bytes differ are sent, then the whole region is read back and compared.
  template <class Edit>
  void import_part(DeviceResult& result, Link& link, Edit edit) {
    auto current = dump(result, link, MemoryScope::SettingsAndUsers);
    if (!current) return;
    Bytes wanted = *current;
    edit(wanted);
    const auto writes = kvl::changed_writes(*current, wanted);
    result.details["writes"] = writes.size();
    if (writes.empty()) {
      succeed(result, "в ручке уже те же данные, что в " + request_.file + ": ничего не записано");
      return;
    }
    if (request_.command == Command::KvlRestore && !same_handle_confirmed(result, *current)) {
      return;
    }
    const std::string partly = partly_written_text(result.port, backup_file_);
    Status<kvl::UploadFailure> written = Ok{};
    std::size_t sent = 0;
    {
      HeldInterrupts held(kHeldInterruptText, partly);
      ProgressLine writing(env_, handle_.label, kWritingPass);
      ProgressLine checking(env_, handle_.label, kCheckingPass);
      const kvl::Progress shown = writing.callback();
      const kvl::Progress counted = [&](std::size_t done, std::size_t total) {
        sent = done;
        if (shown) shown(done, total);
      };
      written =
          kvl::write_region_changes(link, trace_, wanted, writes, {counted, checking.callback()});
    }
    if (!written) {
      upload_failure(result, written.error(), partly, sent == writes.size());
      return;
    }
    succeed(result, "записано из " + request_.file + " (изменённых блоков: " +
                        std::to_string(writes.size()) + ") и проверено чтением");
  }

  // A restore of a backup of one handle onto another: the handle's own bytes 8-9 (never
  // written) or its text record differ from those of the handle the file was read from. Asked
  // unless --yes; false (with the message set) when not confirmed.
  bool same_handle_confirmed(DeviceResult& result, ByteView current) {
    const Bytes& file = prepared_.image;
    const bool own_bytes = current[8] != file[8] || current[9] != file[9];
    const bool text =
        prepared_.file_device_text && handle_text_ && *prepared_.file_device_text != *handle_text_;
    if ((!own_bytes && !text) || request_.yes) return true;
    const auto difference = kvl::region_difference(ByteView(file).first(kvl::kRegionSize), current,
                                                   prepared_.file_device_text, handle_text_);
    const std::string question =
        "Ручка на " + result.port + " не та, копия которой в " + request_.file + ": " +
        kvl::difference_text(difference, handle_text_) + ". Всё равно записать?";
    if (confirmed(env_, question)) return true;
    result.message = "отменено, ничего не записано";
    return false;
  }

  void upload_failure(DeviceResult& result, const kvl::UploadFailure& failure,
                      const std::string& partly, bool all_sent) {
    if (const auto* mismatch = std::get_if<kvl::UploadMismatch>(&failure)) {
      // The write went through but the handle holds something else: say where, not what.
      result.message = std::string(kvl::kUploadMismatchText) +
                       " (байтов: " + std::to_string(mismatch->addresses.size());
      if (!mismatch->addresses.empty()) {
        result.message += ", первый по адресу " + hex_address(mismatch->addresses.front());
      }
      result.message += "). " + partly;
      Json addresses = Json::array();
      for (std::size_t a : mismatch->addresses) addresses.push_back(a);
      result.details["mismatched_addresses"] = addresses;
      return;
    }
    const std::string reason = kvl::failure_text(std::get<kvl::ProtocolFailure>(failure));
    if (all_sent) {
      // Every write went out; only the read-back that checks them failed (a line that went
      // dead may have taken only some of them).
      result.message =
          "данные отправлены в ручку, но проверить их не удалось. " + reason + " " + partly;
      return;
    }
    result.message = "запись не удалась. " + reason + " " + partly;
  }

  void clock(DeviceResult& result, Link& link) {
    const std::string time_text = format_time(env_.local_time(), kClockPattern);
    auto record = kvl::clock_frame(time_text);
    if (!record) {
      result.message = "не удалось разобрать время " + time_text + ": " + record.error();
      return;
    }
    if (auto sent = kvl::send_clock(link, record.value()); !sent) {
      result.message = "ошибка порта: " + sent.error().message;
      return;
    }
    result.details["time"] = time_text;
    succeed(result, "часы установлены: " + time_text);
  }

  void text(DeviceResult& result, Link& link) {
    if (auto sent = kvl::send_text(link, trace_, request_.text); !sent) {
      result.message = "ошибка порта: " + sent.error().message;
      return;
    }
    succeed(result, "текст записан");
  }

  const Request& request_;
  Environment& env_;
  std::ostream& trace_;
  const Prepared& prepared_;
  // Keeps every read of a handle's memory unless --no-backup.
  DumpKeeper keeper_;
  // The handle being worked on, and where the copy of its last read was kept.
  HandleInfo handle_;
  std::optional<std::string> backup_file_;
  // The text record the handle answered with before its read, when it was read.
  std::optional<std::string> handle_text_;
};

}  // namespace

std::unique_ptr<DeviceCommands> kvl_commands(const Request& request, Environment& env,
                                             std::ostream& trace, const Prepared& prepared) {
  return std::make_unique<KvlCommands>(request, env, trace, prepared);
}

}  // namespace velt::cli

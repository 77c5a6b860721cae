#include "cli/run.hpp"

#include <algorithm>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/backups.hpp"
#include "cli/file_checks.hpp"
#include "cli/handle_memory.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "cli/registry_commands.hpp"
#include "utils/backups.hpp"
#include "utils/files.hpp"
#include "utils/identify.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/journal.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/kv_l/settings.hpp"
#include "utils/kv_r/card.hpp"
#include "utils/kv_r/cells/profile.hpp"
#include "utils/kv_r/cells/transfer.hpp"
#include "utils/kv_r/frame.hpp"
#include "utils/kv_r/osdp.hpp"
#include "utils/port_name.hpp"

namespace velt::cli {

using Json = nlohmann::ordered_json;

std::string result_line(const DeviceResult& result) {
  return result.port + ": " + result.message;
}

std::string result_json(const DeviceResult& result) {
  Json j = Json::object();
  j["port"] = result.port;
  j["ok"] = result.ok;
  j["message"] = result.message;
  for (const auto& [key, value] : result.details.items()) j[key] = value;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string file_for_port(const std::string& pattern, const std::string& port) {
  const std::string placeholder = kPortPlaceholder;
  const auto at = pattern.find(placeholder);
  if (at == std::string::npos) return pattern;
  std::string name = path_to_utf8(path_from_utf8(port).filename());
  if (name.empty()) name = port;
  // The port's characters that a file name cannot hold become "_" ...
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  // ... and the whole file name is checked as one, so COM3 alone becomes _COM3 but
  // backup_COM3.bin stays as it is.
  const std::filesystem::path full =
      path_from_utf8(pattern.substr(0, at) + name + pattern.substr(at + placeholder.size()));
  const std::string file = safe_file_name(path_to_utf8(full.filename()));
  return path_to_utf8(full.parent_path() / path_from_utf8(file));
}

namespace {

// A stream that drops everything: the trace when --trace is not given.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};

std::string upper_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (Byte b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// 0x0A3F
std::string hex_address(std::size_t address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(address >> shift) & 0xF];
  return out;
}

// The text on one line: the line ends and spaces that close it (an identification ends in
// "\n") dropped, control characters inside it shown as spaces.
std::string trimmed(std::string text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ')) text.pop_back();
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  }
  return text;
}

// What the run checks and prepares before any device is touched.
struct Prepared {
  Bytes image;  // restore
  // The text record of the handle a restored backup was read from, when the index knows it.
  std::optional<std::string> file_device_text;
  Bytes file_bytes;                     // users or settings import
  std::vector<kvr::EncodedCell> cells;  // apply
  std::size_t cell_count = 0;
  std::string profile;  // apply: the cells as a profile, for the registry
};

struct FileFailure {
  std::string message;
};

Result<Prepared, FileFailure> prepare(const Request& request, const std::string& backup_folder,
                                      std::ostream& trace, std::ostream& err) {
  Prepared prepared;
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
      if (auto entry = backup_entry_of(request.file, backup_folder)) {
        prepared.file_device_text = entry->device_text;
      }
      // A kept backup of the part a restore writes (what an import or restore read before
      // writing) is taken as well as a whole image.
      if (auto part = kept_region_backup(request.file, backup_folder)) {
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
    case Command::KvrApply: {
      auto bytes = read_input_file(request.file, kvr::kMaxProfileSize);
      if (!bytes) {
        return fail(
            FileFailure{"не удалось прочитать профиль " + request.file + ": " + bytes.error()});
      }
      auto cells = kvr::parse_profile(std::string(bytes->begin(), bytes->end()));
      if (!cells) {
        return fail(FileFailure{"некорректный профиль " + request.file + ": " +
                                profile_error_text(cells.error())});
      }
      // The rules every cell import keeps: numbered by place, the end flag on the last cell,
      // type code 0 as no type, and no more cells than the reader holds.
      std::vector<kvr::WriteCellData> loaded;
      if (!kvr::replace_with_loaded_cells(loaded, std::move(cells.value()))) {
        return fail(
            FileFailure{"в профиле " + request.file + " больше ячеек, чем в считывателе (8)"});
      }
      cells = std::move(loaded);
      if (const auto untyped = kvr::first_untyped_cell(cells.value())) {
        return fail(FileFailure{kvr::untyped_cell_text(*untyped)});
      }
      auto encoded = kvr::encode_cells(cells.value(), trace, [&err](const std::string& notice) {
        err << "velt-cli: " << notice << "\n";
      });
      if (!encoded) return fail(FileFailure{kvr::save_error_text(encoded.error())});
      prepared.cell_count = cells->size();
      prepared.profile = kvr::all_cells_document(cells.value());
      prepared.cells = std::move(encoded.value());
      break;
    }
    default:
      break;
  }
  return prepared;
}

constexpr const char* kJobsQuestion =
    "Удалить из ручек карты, отозванные в реестре? Изменённые блоки будут перезаписаны";

// The question asked before anything is written to a device, or none.
std::optional<std::string> question(const Request& request, std::size_t devices) {
  const std::string count = " (устройств: " + std::to_string(devices) + ")";
  switch (request.command) {
    case Command::KvlRestore:
      return "Записать настройки, PIN администратора и пользователей из " + request.file +
             " в ручку" + count + "? Данные в ручке будут заменены.";
    case Command::KvlUsersImport:
      return "Записать пользователей из " + request.file + " в ручку" + count + "?";
    case Command::KvlSettingsImport:
      return "Записать настройки из " + request.file + " в ручку" + count + "?";
    case Command::KvrApply:
      return std::string(kvr::kSaveCellsQuestion) + count;
    case Command::KvlJobs:
      return std::string(kJobsQuestion) + count;
    default:
      return std::nullopt;
  }
}

// Yes in any letter case: y, yes, д, да.
bool is_yes(std::string answer) {
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  while (!answer.empty() && answer.front() == ' ') answer.erase(answer.begin());
  const std::string folded = folded_file_name(answer);
  return folded == "y" || folded == "yes" || folded == "д" || folded == "да";
}

bool confirmed(Environment& env, const std::string& text) {
  env.err << text << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(env.in, answer)) {
    env.err << "\n";
    return false;
  }
  return is_yes(answer);
}

struct Connection {
  std::unique_ptr<Link> link;
  std::optional<std::string> identification;
  std::optional<DeviceKind> kind;
};

// Opens the port and asks who answers; an open that fails gives the system's text.
Result<Connection, std::string> open_device(Environment& env, const std::string& port,
                                            std::ostream& trace) {
  Connection c;
  c.link = std::make_unique<Link>(env.backend, env.sleep);
  // The link's own lines (stale bytes dropped, a reply past its ceiling) join the trace.
  c.link->set_trace(trace);
  if (auto opened = c.link->open_port(port); !opened) {
    return fail("не удалось открыть порт: " + opened.error().message);
  }
  c.identification = identify(*c.link, trace);
  c.kind = classify(c.identification);
  return c;
}

// The device on the port, checked to be of the family the command talks to.
Result<Connection, std::string> connect(Environment& env, const std::string& port,
                                        DeviceKind family, std::ostream& trace) {
  auto c = open_device(env, port, trace);
  if (!c) return c;
  if (!c->identification) return fail(std::string("устройство не отвечает"));
  if (c->kind != family) {
    return fail("на порту другое устройство (" + *c->identification + "), нужен " +
                std::string(device_kind_text(family)));
  }
  c->link->set_reply_delay(device_kind_text(family));
  return c;
}

void succeed(DeviceResult& result, std::string message) {
  result.ok = true;
  result.message = std::move(message);
}

// Writes a file for one device; false (with the message set) when the write failed. Files
// that carry PINs are readable by their owner only, as the window writes them.
bool write_output(DeviceResult& result, const std::string& path, ByteView bytes,
                  FileAccess access) {
  // A file is written whole or not at all: an interrupt waits for it.
  HeldInterrupts held("", kInterruptedText);
  if (auto written = write_file_atomically(path, bytes, access); !written) {
    result.message =
        "не удалось записать файл " + path + ": " + write_failure_reason(written.error());
    return false;
  }
  result.details["file"] = path;
  return true;
}

class Runner {
 public:
  Runner(const Request& request, Environment& env, std::ostream& trace, Prepared prepared)
      : request_(request),
        env_(env),
        trace_(trace),
        prepared_(std::move(prepared)),
        keeper_(request, env, trace) {}

  DeviceResult on_device(const std::string& port, const Connection& connection) {
    DeviceResult result;
    result.port = port;
    Link& link = *connection.link;
    handle_.port = port;
    handle_.identification = trimmed(connection.identification.value_or(""));
    handle_.label = port + ", " + std::string(device_kind_text(*connection.kind));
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
      case Command::KvrApply:
        apply(result, link);
        break;
      case Command::KvrStatus:
        status(result, link);
        break;
      case Command::KvrOsdpRead:
        osdp_read(result, link);
        break;
      case Command::KvrOsdpWrite:
        osdp_write(result, link);
        break;
      case Command::KvrCard:
        card(result, link);
        break;
      case Command::KvlJobs:
        jobs(result, link);
        break;
      case Command::Ports:
      case Command::KvlBackups:
      case Command::RegistryDevices:
      case Command::RegistryCards:
      case Command::RegistryWhere:
      case Command::RegistryJournal:
      case Command::RegistryRevoke:
      case Command::RegistryJobs:
      case Command::RegistryCopy:
        break;
    }
    return result;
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

  static Json cell_numbers(const std::vector<std::size_t>& positions) {
    Json list = Json::array();
    for (std::size_t p : positions) list.push_back(p + 1);
    return list;
  }

  // A failed exchange with a reader: a port error by its own text, a noisy or flooded line by
  // the text that says so.
  static std::string reader_reason(const TransportError& error) {
    return error.fault == LineFault::Port ? "ошибка порта: " + error.message
                                          : kvr::reader_failure_text(error);
  }

  static std::string joined(const std::vector<std::size_t>& positions) {
    std::string out;
    for (std::size_t p : positions) {
      if (!out.empty()) out += ", ";
      out += std::to_string(p + 1);
    }
    return out;
  }

  void apply(DeviceResult& result, Link& link) {
    const kvr::SaveReport report = kvr::write_cells(link, trace_, prepared_.cells);
    // What the reader now holds; a save undone by the clear after a failure leaves it empty.
    if (report.failure && report.cleared_after_failure) {
      record_reader(registry::ReaderWriteKind::ClearCells, {}, std::nullopt);
    } else if (!report.failure || !report.confirmed.empty()) {
      record_reader(registry::ReaderWriteKind::SaveCells, report.confirmed, std::nullopt);
    }
    result.details["confirmed"] = cell_numbers(report.confirmed);
    result.details["unconfirmed"] = cell_numbers(report.unconfirmed);
    result.details["cell_status"] = report.status;
    if (report.failure) {
      // A port that failed has left the reader as it was at that moment.
      result.message = kvr::save_error_text(*report.failure) +
                       (report.cleared_after_failure ? "; ячейки считывателя очищены" : "");
      return;
    }
    if (report.refresh_error) {
      result.message = reader_reason(*report.refresh_error);
      return;
    }
    // The closing read of the slots decides: every slot that differs is named.
    if (!report.complete()) {
      result.details["not_cleared"] = cell_numbers(report.not_cleared);
      result.message = kvr::mismatch_text(report);
      return;
    }
    succeed(result,
            "сохранено ячеек: " + std::to_string(report.confirmed.size()) + ", все подтверждены");
  }

  void status(DeviceResult& result, Link& link) {
    CellStatus flags{};
    if (auto probed = probe_cells(link, trace_, flags, ""); !probed) {
      result.message = reader_reason(probed.error());
      return;
    }
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < flags.size(); ++i) {
      if (flags[i]) used.push_back(i);
    }
    result.details["cell_status"] = flags;
    succeed(result, "ячейки " + cell_status_text(flags) +
                        ", заняты: " + (used.empty() ? std::string("нет") : joined(used)));
  }

  static std::string settings_text(const OsdpSettings& s) {
    return std::string("скорость ") + kvr::kBaudRates[s.baud_index] + ", адрес " +
           std::to_string(s.device_address) + ", защищённый канал " +
           (s.secure_channel ? "вкл." : "выкл.");
  }

  static void settings_details(DeviceResult& result, const OsdpSettings& s) {
    result.details["baud"] = std::stoi(kvr::kBaudRates[s.baud_index]);
    result.details["address"] = s.device_address;
    result.details["secure_channel"] = s.secure_channel;
  }

  std::optional<OsdpSettings> read_settings(DeviceResult& result, Link& link) {
    auto settings = kvr::read_port_settings(link, trace_);
    if (!settings) {
      result.message = "не удалось считать настройки порта: " + settings.error();
      return std::nullopt;
    }
    return settings.value();
  }

  void osdp_read(DeviceResult& result, Link& link) {
    const auto settings = read_settings(result, link);
    if (!settings) return;
    settings_details(result, *settings);
    succeed(result, settings_text(*settings));
  }

  // The values not given are kept as read, and so is the flag the reader reports alongside.
  void osdp_write(DeviceResult& result, Link& link) {
    auto settings = read_settings(result, link);
    if (!settings) return;
    const OsdpChange& change = request_.osdp;
    if (change.baud_index) settings->baud_index = *change.baud_index;
    if (change.address) settings->device_address = *change.address;
    if (change.secure_channel) settings->secure_channel = *change.secure_channel;
    auto written = kvr::write_port_settings(link, trace_, *settings, change.key_text.value_or(""),
                                            change.khz125_on);
    if (!written) {
      result.message = written.error().kind == kvr::OsdpWriteError::Kind::Port
                           ? "ошибка порта: " + written.error().message
                           : written.error().message;
      return;
    }
    settings_details(result, *settings);
    record_reader(registry::ReaderWriteKind::OsdpWrite, {}, *settings);
    result.details["khz125"] = change.khz125_on;
    succeed(result, "записано: " + settings_text(*settings) + ", 125 кГц " +
                        (change.khz125_on ? "вкл." : "выкл."));
  }

  // Records a write to the reader being worked on; the OSDP settings are those known (a save
  // does not read them: it would add exchanges to every save).
  void record_reader(registry::ReaderWriteKind kind, const std::vector<std::size_t>& confirmed,
                     const std::optional<OsdpSettings>& osdp) {
    if (env_.registry == nullptr) return;
    registry::ReaderWrite write;
    write.port = handle_.port;
    write.identification = handle_.identification;
    if (osdp) {
      write.osdp_address = osdp->device_address;
      if (osdp->baud_index < kvr::kBaudRates.size()) {
        write.osdp_baud = kvr::kBaudRates[osdp->baud_index];
      }
    }
    write.time = registry::iso_time(env_.local_time());
    write.kind = kind;
    if (kind == registry::ReaderWriteKind::SaveCells) write.profile = prepared_.profile;
    write.confirmed = confirmed;
    env_.registry->reader_write(write);
  }

  void card(DeviceResult& result, Link& link) {
    auto reply = kvr::read_card(link, trace_);
    if (!reply) {
      result.message = reader_reason(reply.error());
      return;
    }
    const Bytes uid = kvr::card_uid(reply.value());
    if (uid.empty()) {
      result.message = "нет карты на считывателе";
      return;
    }
    result.details["uid"] = upper_hex(uid);
    succeed(result, "UID " + upper_hex(uid));
  }

  const Request& request_;
  Environment& env_;
  std::ostream& trace_;
  Prepared prepared_;
  // Keeps every read of a handle's memory unless --no-backup.
  DumpKeeper keeper_;
  // The handle being worked on, and where the copy of its last read was kept.
  HandleInfo handle_;
  std::optional<std::string> backup_file_;
  // The text record the handle answered with before its read, when it was read.
  std::optional<std::string> handle_text_;
};

void print(Environment& env, const Request& request, const DeviceResult& result) {
  env.out << (request.json ? result_json(result) : result_line(result)) << "\n" << std::flush;
}

int list_ports(const Request& request, Environment& env, std::ostream& trace) {
  std::vector<std::string> names = request.ports;
  Link lister(env.backend, env.sleep);
  if (auto listed = lister.list_ports()) {
    // A port given with --port is listed once, every port by its canonical name.
    for (const auto& listed_name : *listed) {
      std::string name = canonical_port_name(listed_name);
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    }
  } else if (names.empty()) {
    env.err << "velt-cli: не удалось получить список портов\n";
    return 1;
  }
  if (names.empty()) env.err << "velt-cli: последовательных портов нет\n";
  for (const auto& name : names) {
    DeviceResult result;
    result.port = name;
    auto c = open_device(env, name, trace);
    if (!c) {
      // A port that cannot be opened (in use, no rights) is listed, not a failure of the run.
      result.ok = true;
      result.message = c.error();
      result.details["answer"] = nullptr;
    } else if (!c->identification) {
      succeed(result, "нет ответа");
      result.details["answer"] = nullptr;
    } else {
      const std::string family = c->kind ? device_kind_text(*c->kind) : "неизвестно";
      succeed(result, family + ": " + trimmed(*c->identification));
      result.details["answer"] = trimmed(*c->identification);
      result.details["family"] = c->kind ? Json(device_kind_text(*c->kind)) : Json(nullptr);
    }
    print(env, request, result);
  }
  return 0;
}

// Every listed port where a device of the family answers.
std::vector<std::string> discover(Environment& env, DeviceKind family, std::ostream& trace) {
  std::vector<std::string> found;
  Link lister(env.backend, env.sleep);
  for (const auto& name : lister.list_ports().value_or(std::vector<std::string>{})) {
    auto c = open_device(env, name, trace);
    if (c && c->kind == family) found.push_back(canonical_port_name(name));
  }
  return found;
}

}  // namespace

int run(const Request& request, Environment& env) {
  NullBuffer null_buffer;
  std::ostream null_stream(&null_buffer);
  std::ostream& trace = request.trace ? env.err : null_stream;

  set_interrupted_text(kInterruptedText);
  if (env.registry != nullptr) env.registry->set_trace(trace);
  if (is_registry_command(request.command)) return run_registry(request, env);
  if (request.command == Command::Ports) return list_ports(request, env, trace);
  if (request.command == Command::KvlBackups) return list_backups(request, env);
  const DeviceKind family = *command_family(request.command);

  // A restore may name a backup by its file name alone.
  Request effective = request;
  if (request.command == Command::KvlRestore) {
    effective.file = restore_file(request.file, env.backup_folder);
  }

  // Files are read and checked before any device is touched.
  auto prepared = prepare(effective, env.backup_folder, trace, env.err);
  if (!prepared) {
    env.err << "velt-cli: " << prepared.error().message << "\n";
    return 1;
  }

  // Output files that cannot be written are found before any port is opened.
  if (writes_file(request.command)) {
    const std::vector<std::string> names =
        request.all ? std::vector<std::string>{"all"} : request.ports;
    for (const auto& port : names) {
      const std::string path = file_for_port(request.file, port);
      if (const auto problem = output_problem(path)) {
        env.err << "velt-cli: не удалось записать файл " << path << ": " << *problem << "\n";
        return 1;
      }
    }
  }

  const std::vector<std::string> ports = request.all ? discover(env, family, trace) : request.ports;
  if (ports.empty()) {
    env.err << "velt-cli: не найдено ни одного устройства " << device_kind_text(family) << "\n";
    return 1;
  }

  if (const auto text = question(effective, ports.size()); text && !request.yes) {
    if (!confirmed(env, *text)) {
      env.err << "velt-cli: отменено, ничего не записано\n";
      return 1;
    }
  }

  Runner runner(effective, env, trace, std::move(prepared.value()));
  bool all_ok = true;
  for (const auto& port : ports) {
    DeviceResult result;
    auto c = connect(env, port, family, trace);
    if (!c) {
      result.port = port;
      result.message = c.error();
    } else {
      result = runner.on_device(port, *c);
    }
    all_ok = all_ok && result.ok;
    print(env, request, result);
    if (interrupt_held()) {
      env.err << "velt-cli: " << kStoppedAfterHeldText << "\n" << std::flush;
      return kInterruptedStatus;
    }
  }
  return all_ok ? 0 : 1;
}

}  // namespace velt::cli

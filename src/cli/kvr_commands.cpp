// velt-cli's KV-R commands: apply a profile, cell status, OSDP port settings and the card on
// the reader, each on one reader after another; every write is recorded in the registry.
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/device_session.hpp"
#include "cli/file_checks.hpp"
#include "utils/identify.hpp"
#include "utils/kv_r/card.hpp"
#include "utils/kv_r/cells/profile.hpp"
#include "utils/kv_r/cells/transfer.hpp"
#include "utils/kv_r/frame.hpp"
#include "utils/kv_r/osdp.hpp"
#include "utils/registry/records.hpp"

namespace velt::cli {

Status<FileFailure> prepare_kvr(const Request& request, std::ostream& trace, std::ostream& err,
                                Prepared& prepared) {
  if (request.command != Command::KvrApply) return Ok{};
  auto bytes = read_input_file(request.file, kvr::kMaxProfileSize);
  if (!bytes) {
    return fail(FileFailure{"не удалось прочитать профиль " + request.file + ": " + bytes.error()});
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
    return fail(FileFailure{"в профиле " + request.file + " больше ячеек, чем в считывателе (8)"});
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
  return Ok{};
}

namespace {

class KvrCommands final : public DeviceCommands {
 public:
  KvrCommands(const Request& request, Environment& env, std::ostream& trace,
              const Prepared& prepared)
      : request_(request), env_(env), trace_(trace), prepared_(prepared) {}

  void on_device(DeviceResult& result, Link& link, const HandleInfo& device) override {
    handle_ = device;
    switch (request_.command) {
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
      default:
        break;
    }
  }

 private:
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
  const Prepared& prepared_;
  // The reader being worked on.
  HandleInfo handle_;
};

}  // namespace

std::unique_ptr<DeviceCommands> kvr_commands(const Request& request, Environment& env,
                                             std::ostream& trace, const Prepared& prepared) {
  return std::make_unique<KvrCommands>(request, env, trace, prepared);
}

}  // namespace velt::cli

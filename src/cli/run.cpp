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
#include <vector>

#include "cli/backups.hpp"
#include "cli/device_session.hpp"
#include "cli/file_checks.hpp"
#include "cli/interrupt.hpp"
#include "cli/registry_commands.hpp"
#include "utils/files.hpp"
#include "utils/identify.hpp"
#include "utils/kv_r/cells/transfer.hpp"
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

std::string upper_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (Byte b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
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

namespace {

// Yes in any letter case: y, yes, д, да.
bool is_yes(std::string answer) {
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  while (!answer.empty() && answer.front() == ' ') answer.erase(answer.begin());
  const std::string folded = folded_file_name(answer);
  return folded == "y" || folded == "yes" || folded == "д" || folded == "да";
}

}  // namespace

bool confirmed(Environment& env, const std::string& text) {
  env.err << text << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(env.in, answer)) {
    env.err << "\n";
    return false;
  }
  return is_yes(answer);
}

namespace {

// A stream that drops everything: the trace when --trace is not given.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};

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
    effective.file = restore_file(request.file, env.backup_folder, env.registry);
  }

  // Files are read and checked before any device is touched.
  Prepared prepared;
  const auto checked = family == DeviceKind::KvL
                           ? prepare_kvl(effective, env.backup_folder, env.registry, prepared)
                           : prepare_kvr(effective, trace, env.err, prepared);
  if (!checked) {
    env.err << "velt-cli: " << checked.error().message << "\n";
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

  const auto commands = family == DeviceKind::KvL ? kvl_commands(effective, env, trace, prepared)
                                                  : kvr_commands(effective, env, trace, prepared);
  bool all_ok = true;
  for (const auto& port : ports) {
    DeviceResult result;
    auto c = connect(env, port, family, trace);
    if (!c) {
      result.port = port;
      result.message = c.error();
    } else {
      result.port = port;
      const HandleInfo device{port, trimmed(c->identification.value_or("")),
                              port + ", " + std::string(device_kind_text(family))};
      commands->on_device(result, *c->link, device);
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

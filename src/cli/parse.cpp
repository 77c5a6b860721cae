// The command line of velt-cli: subcommands, their options and the checks of their values.
#include <CLI/CLI.hpp>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/request.hpp"
#include "utils/hex.hpp"
#include "utils/kv_r/osdp.hpp"

namespace velt::cli {

std::optional<DeviceKind> command_family(Command command) {
  switch (command) {
    case Command::Ports:
      return std::nullopt;
    case Command::KvlBackup:
    case Command::KvlBackups:
    case Command::KvlRestore:
    case Command::KvlJournal:
    case Command::KvlUsersExport:
    case Command::KvlUsersImport:
    case Command::KvlSettingsExport:
    case Command::KvlSettingsImport:
    case Command::KvlClock:
    case Command::KvlText:
      return DeviceKind::KvL;
    case Command::KvrApply:
    case Command::KvrStatus:
    case Command::KvrOsdpRead:
    case Command::KvrOsdpWrite:
    case Command::KvrCard:
      return DeviceKind::KvR;
  }
  return std::nullopt;
}

bool writes_file(Command command) {
  return command == Command::KvlBackup || command == Command::KvlJournal ||
         command == Command::KvlUsersExport || command == Command::KvlSettingsExport;
}

namespace {

constexpr const char* kHelpHint = "Справка: velt-cli --help, velt-cli КОМАНДА --help";
constexpr std::size_t kMaxTextBytes = 64;

// A usage error found after CLI11 has read the line.
struct UsageError {
  std::string message;
};

// The option values as CLI11 fills them, before they are checked.
struct Raw {
  std::vector<std::string> ports;
  bool all = false;
  bool json = false;
  bool trace = false;
  bool yes = false;
  bool no_backup = false;
  std::string device_text;
  std::string file;
  std::string csv;
  std::string export_file;
  std::string import_file;
  std::string text;
  std::string baud;
  std::string address;
  std::string secure;
  std::string key;
  std::string khz125;
};

CLI::App* subcommand(CLI::App& parent, const std::string& name, const std::string& description) {
  CLI::App* command = parent.add_subcommand(name, description);
  command->group("Команды");
  command->get_help_ptr()->group("Параметры");
  return command;
}

void device_options(CLI::App& command, Raw& raw) {
  command.add_option("-p,--port", raw.ports, "Порт устройства (можно указать несколько раз)")
      ->type_name("ПОРТ");
  command.add_flag("-a,--all", raw.all, "Все порты, где отвечает устройство этого семейства");
  command.add_flag("--json", raw.json, "Результат по каждому устройству одной строкой JSON");
  command.add_flag("--trace", raw.trace, "Показывать обмен с устройством (PIN и ключи скрыты)");
}

// For the commands that read a handle's memory.
void no_backup_option(CLI::App& command, Raw& raw) {
  command.add_flag("--no-backup", raw.no_backup,
                   "Не сохранять считанную память в автоматические резервные копии");
}

void confirm_option(CLI::App& command, Raw& raw) {
  command.add_flag("-y,--yes", raw.yes, "Не спрашивать подтверждения");
}

// A CLI11 error in Russian, with the library's own text (which names the option) after it.
// A KV-L file command with --export FILE or --import FILE (one of the two).
void file_pair_command(CLI::App& parent, Raw& raw, Command& command, const std::string& name,
                       const std::string& description, const std::string& export_text,
                       const std::string& import_text, Command exports, Command imports) {
  auto* sub = subcommand(parent, name, description);
  device_options(*sub, raw);
  confirm_option(*sub, raw);
  no_backup_option(*sub, raw);
  auto* export_option =
      sub->add_option("--export", raw.export_file, export_text)->type_name("ФАЙЛ");
  auto* import_option =
      sub->add_option("--import", raw.import_file, import_text)->type_name("ФАЙЛ");
  export_option->excludes(import_option);
  sub->callback([&raw, &command, exports, imports] {
    command = raw.import_file.empty() ? exports : imports;
  });
}

std::string russian(const CLI::ParseError& e) {
  const std::string name = e.get_name();
  std::string text;
  if (name == "RequiredError") {
    text = "не хватает обязательного аргумента или параметра";
  } else if (name == "ExtrasError") {
    text = "лишние аргументы";
  } else if (name == "ArgumentMismatch") {
    text = "неверное число значений параметра";
  } else if (name == "ExcludesError") {
    text = "эти параметры нельзя указывать вместе";
  } else if (name == "ConversionError" || name == "ValidationError") {
    text = "недопустимое значение";
  } else if (name == "RequiresError") {
    text = "параметр требует другого параметра";
  } else {
    text = "ошибка в командной строке";
  }
  return text + " (" + e.what() + ")";
}

std::optional<bool> on_off(const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// The ports part, common to every device command.
void check_ports(const Request& request) {
  if (request.all && !request.ports.empty()) {
    throw UsageError{"--port и --all нельзя указывать вместе"};
  }
  if (!request.all && request.ports.empty()) throw UsageError{"укажите --port ПОРТ или --all"};
  // One output file per device: several devices need the port in the file name.
  if (writes_file(request.command) && (request.all || request.ports.size() > 1) &&
      request.file.find(kPortPlaceholder) == std::string::npos) {
    throw UsageError{std::string("для нескольких устройств имя файла должно содержать ") +
                     kPortPlaceholder + ", например backup_" + kPortPlaceholder + ".bin"};
  }
}

OsdpChange check_osdp(const Raw& raw) {
  OsdpChange change;
  if (!raw.baud.empty()) {
    change.baud_index = kvr::baud_index(raw.baud);
    if (!change.baud_index) {
      throw UsageError{"недопустимая скорость " + raw.baud +
                       ": 9600, 19200, 38400, 57600 или 115200"};
    }
  }
  if (!raw.address.empty()) {
    change.address = kvr::parse_address(raw.address);
    if (!change.address) throw UsageError{"недопустимый адрес " + raw.address + ": число 0–255"};
  }
  if (!raw.secure.empty()) {
    change.secure_channel = on_off(raw.secure);
    if (!change.secure_channel) throw UsageError{"--secure принимает on или off"};
  }
  if (!raw.key.empty()) {
    if (raw.key.size() > kvr::kMaxKeyDigits || !decode_hex(raw.key)) {
      throw UsageError{
          "ключ: чётное число шестнадцатеричных цифр, не более 32 (без пробелов и разделителей)"};
    }
    change.key_text = raw.key;
  }
  if (change.secure_channel == true && !change.key_text) {
    throw UsageError{"с --secure on укажите ключ: --key HEX"};
  }
  if (change.key_text && change.secure_channel != true) {
    throw UsageError{"--key записывается только вместе с --secure on"};
  }
  // The reader's 125 kHz switch cannot be read back, so a write states it.
  const auto khz = on_off(raw.khz125);
  if (!khz) throw UsageError{"при записи настроек укажите --khz125 on или off"};
  change.khz125_on = *khz;
  return change;
}

void backups_command(CLI::App& kvl, Raw& raw, std::function<void()> selected) {
  auto* backups =
      subcommand(kvl, "backups", "Автоматические резервные копии памяти ручек на этом компьютере");
  auto* port = backups->add_option("-p,--port", raw.ports, "Только копии ручки на этом порту")
                   ->type_name("ПОРТ");
  auto* device =
      backups
          ->add_option("--device", raw.device_text, "Только копии ручки с этим текстом устройства")
          ->type_name("ТЕКСТ");
  port->excludes(device);
  backups->add_flag("--json", raw.json, "Каждая копия одной строкой JSON");
  backups->callback(std::move(selected));
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  CLI::App app(
      "velt-cli: резервные копии, восстановление, журналы и настройка устройств VELT "
      "(KV-L, KV-R) из командной строки.",
      "velt-cli");
  auto formatter = app.get_formatter();
  formatter->label("Usage", "Использование");
  formatter->label("OPTIONS", "ПАРАМЕТРЫ");
  formatter->label("SUBCOMMAND", "КОМАНДА");
  formatter->label("SUBCOMMANDS", "КОМАНДЫ");
  formatter->label("Positionals", "Аргументы");
  formatter->label("REQUIRED", "обязательно");
  formatter->label("Excludes", "Исключает");
  formatter->label("Needs", "Требует");
  formatter->label("TEXT", "ТЕКСТ");
  formatter->column_width(34);
  app.option_defaults()->group("Параметры");
  app.set_help_flag("-h,--help", "Показать справку и выйти")->group("Параметры");
  app.footer(
      "Код завершения: 0 — успех, 1 — ошибка устройства или файла, 2 — ошибка в "
      "командной строке.");
  app.require_subcommand(1);

  Raw raw;
  Command command = Command::Ports;
  auto select = [&command](Command c) { return [&command, c]() { command = c; }; };

  auto* ports = subcommand(app, "ports", "Все последовательные порты и что на них отвечает");
  ports->add_option("-p,--port", raw.ports, "Ещё порт, которого нет в списке системы")
      ->type_name("ПОРТ");
  ports->add_flag("--json", raw.json, "Результат по каждому порту одной строкой JSON");
  ports->add_flag("--trace", raw.trace, "Показывать обмен с устройством");
  ports->callback(select(Command::Ports));

  auto* kvl = subcommand(app, "kvl", "Ручка KV-L: память, пользователи, настройки, журнал");
  kvl->require_subcommand(1);
  auto* backup = subcommand(*kvl, "backup", "Сохранить всю память (32768 байт) в файл образа");
  device_options(*backup, raw);
  no_backup_option(*backup, raw);
  backup->add_option("FILE", raw.file, "Файл образа")->required()->type_name("ФАЙЛ");
  backup->callback(select(Command::KvlBackup));

  auto* restore =
      subcommand(*kvl, "restore",
                 "Записать настройки (кроме байтов 8–9), PIN администратора и пользователей "
                 "из файла образа, с проверкой чтением");
  device_options(*restore, raw);
  confirm_option(*restore, raw);
  no_backup_option(*restore, raw);
  restore
      ->add_option("FILE", raw.file, "Файл образа (32768 байт) или имя файла из списка kvl backups")
      ->required()
      ->type_name("ФАЙЛ");
  restore->callback(select(Command::KvlRestore));

  auto* journal = subcommand(*kvl, "journal", "Считать журнал событий в файл CSV");
  device_options(*journal, raw);
  no_backup_option(*journal, raw);
  journal->add_option("--csv", raw.csv, "Файл CSV")->required()->type_name("ФАЙЛ");
  journal->callback(select(Command::KvlJournal));

  file_pair_command(*kvl, raw, command, "users", "Экспорт или импорт файла пользователей",
                    "Сохранить пользователей в файл", "Записать пользователей из файла в ручку",
                    Command::KvlUsersExport, Command::KvlUsersImport);
  file_pair_command(*kvl, raw, command, "settings", "Экспорт или импорт файла настроек",
                    "Сохранить настройки в файл", "Записать настройки из файла в ручку",
                    Command::KvlSettingsExport, Command::KvlSettingsImport);

  backups_command(*kvl, raw, select(Command::KvlBackups));

  auto* clock = subcommand(*kvl, "clock", "Установить часы ручки по местному времени");
  device_options(*clock, raw);
  clock->callback(select(Command::KvlClock));

  auto* text = subcommand(*kvl, "text", "Записать текстовую запись ручки (до 64 байт)");
  device_options(*text, raw);
  text->add_option("TEXT", raw.text, "Текст")->required()->type_name("ТЕКСТ");
  text->callback(select(Command::KvlText));

  auto* kvr = subcommand(app, "kvr", "Считыватель KV-R: ячейки, порт OSDP, карта");
  kvr->require_subcommand(1);
  auto* apply = subcommand(
      *kvr, "apply", "Сохранить ячейки профиля (одна ячейка или список) в считыватель с проверкой");
  device_options(*apply, raw);
  confirm_option(*apply, raw);
  apply->add_option("PROFILE", raw.file, "Файл профиля JSON")->required()->type_name("ФАЙЛ");
  apply->callback(select(Command::KvrApply));

  auto* status = subcommand(*kvr, "status", "Признаки занятости восьми ячеек");
  device_options(*status, raw);
  status->callback(select(Command::KvrStatus));

  auto* osdp =
      subcommand(*kvr, "osdp",
                 "Показать настройки порта OSDP; с --baud, --address, --secure, --key записать их");
  device_options(*osdp, raw);
  osdp->add_option("--baud", raw.baud, "Скорость: 9600, 19200, 38400, 57600, 115200")
      ->type_name("СКОРОСТЬ");
  osdp->add_option("--address", raw.address, "Адрес OSDP, 0–255")->type_name("АДРЕС");
  osdp->add_option("--secure", raw.secure, "Защищённый канал: on или off")->type_name("on|off");
  osdp->add_option("--key", raw.key, "Ключ защищённого канала, до 32 шестнадцатеричных цифр")
      ->type_name("HEX");
  osdp->add_option("--khz125", raw.khz125,
                   "Режим 125 кГц: on или off (нужен при записи: считыватель его не сообщает)")
      ->type_name("on|off");
  osdp->callback([&] {
    const bool writes = !raw.baud.empty() || !raw.address.empty() || !raw.secure.empty() ||
                        !raw.key.empty() || !raw.khz125.empty();
    command = writes ? Command::KvrOsdpWrite : Command::KvrOsdpRead;
  });

  auto* card = subcommand(*kvr, "card", "Считать карту и показать её UID");
  device_options(*card, raw);
  card->callback(select(Command::KvrCard));

  ParseOutcome outcome;
  try {
    app.parse(argc, argv);
    Request request;
    request.command = command;
    request.ports = raw.ports;
    request.all = raw.all;
    request.json = raw.json;
    request.trace = raw.trace;
    request.yes = raw.yes;
    request.text = raw.text;
    request.no_backup = raw.no_backup;
    switch (command) {
      case Command::KvlJournal:
        request.file = raw.csv;
        break;
      case Command::KvlUsersExport:
      case Command::KvlSettingsExport:
        if (raw.export_file.empty()) throw UsageError{"укажите --export ФАЙЛ или --import ФАЙЛ"};
        request.file = raw.export_file;
        break;
      case Command::KvlUsersImport:
      case Command::KvlSettingsImport:
        request.file = raw.import_file;
        break;
      case Command::KvrOsdpWrite:
        request.osdp = check_osdp(raw);
        break;
      case Command::KvlBackups:
        if (!raw.device_text.empty()) request.device_text = raw.device_text;
        if (request.ports.size() > 1)
          throw UsageError{"для kvl backups укажите не больше одного --port"};
        break;
      case Command::KvlText:
        if (raw.text.size() > kMaxTextBytes) {
          throw UsageError{"текст длиннее 64 байт (" + std::to_string(raw.text.size()) + ")"};
        }
        break;
      default:
        request.file = raw.file;
        break;
    }
    if (command != Command::Ports && command != Command::KvlBackups) check_ports(request);
    outcome.request = std::move(request);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      outcome.exit_status = app.exit(e, out, err);
      return outcome;
    }
    err << "velt-cli: " << russian(e) << "\n" << kHelpHint << "\n";
    outcome.exit_status = 2;
  } catch (const UsageError& e) {
    err << "velt-cli: " << e.message << "\n" << kHelpHint << "\n";
    outcome.exit_status = 2;
  }
  return outcome;
}

}  // namespace velt::cli

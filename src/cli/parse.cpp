// The command line of velt-cli: subcommands, their options and the checks of their values.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/registry_parse.hpp"
#include "cli/request.hpp"
#include "utils/hex.hpp"
#include "utils/kv_r/osdp.hpp"
#include "utils/port_name.hpp"

namespace velt::cli {

// Maps each command to the device family it talks to; ports and every registry command get no
// family. The return after the switch is reached only by a value outside the listed enumerators.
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
    case Command::KvlJobs:
      return DeviceKind::KvL;
    case Command::RegistryDevices:
    case Command::RegistryCards:
    case Command::RegistryWhere:
    case Command::RegistryJournal:
    case Command::RegistryRevoke:
    case Command::RegistryJobs:
    case Command::RegistryCopy:
      return std::nullopt;
  }
  return std::nullopt;
}

// The four commands that write one output file per device; check_ports demands the port
// placeholder in the file name when one of these runs on several devices. For KvlJournal that file
// is the --csv value.
bool writes_file(Command command) {
  return command == Command::KvlBackup || command == Command::KvlJournal ||
         command == Command::KvlUsersExport || command == Command::KvlSettingsExport;
}

namespace {

// Printed on the line after every usage error, both CLI11's and this file's own.
constexpr const char* kHelpHint = "Справка: velt-cli --help, velt-cli КОМАНДА --help";
// A limit in bytes, not letters: parse_command_line compares it with raw.text.size(), so in UTF-8
// about 32 Cyrillic letters already fill it.
constexpr std::size_t kMaxTextBytes = 64;
// Character column where help descriptions start; handed to the formatter and used by help_row for
// every option and subcommand row.
constexpr std::size_t kHelpColumn = 34;

// Footer of every device command, and the first part of port_rule.
constexpr const char* kSeveralDevices =
    "Несколько устройств: --port повторяется (--port ПОРТ1 --port ПОРТ2) или --all. Аргумент, "
    "начинающийся с \"-\", пишется после --.";

// The rule for the commands that write a file for each device.
std::string port_rule() {
  // port_rule adds the file-name rule to this text for the commands that write a file per device,
  // and for the main help footer.
  return std::string(kSeveralDevices) +
         " Для нескольких устройств имя файла должно содержать {port}: вместо него встанет имя "
         "порта, например backup_{port}.bin.";
}

#ifdef VELT_VERSION
// VELT_VERSION comes from the build; --version prints this string.
constexpr const char* kVersion = "velt-cli " VELT_VERSION;
#else
constexpr const char* kVersion = "velt-cli";
#endif

// A usage error found after CLI11 has read the line.
struct UsageError {
  // Printed after "velt-cli: " and followed by kHelpHint; exit status 2.
  std::string message;
};

// Characters on the screen of a UTF-8 text: CLI11 pads by bytes, which puts Cyrillic text out
// of line.
std::size_t screen_width(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each character counts
  // once: "ПОРТ" is 8 bytes and width 4.
  std::size_t width = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

// "  name    description", the description from `column` on, as CLI11 lays it out but padded
// by characters.
std::string help_row(const std::string& name, const std::string& description, std::size_t column) {
  // The width is measured on the indented name. With column 34, a 20-character name gets 14
  // spaces; a name of 34 characters or more puts the description on the next line, indented by the
  // full column.
  std::string out = "  " + name;
  const std::size_t width = screen_width(out);
  if (!description.empty()) {
    if (width >= column) {
      out += "\n" + std::string(column, ' ');
    } else {
      out += std::string(column - width, ' ');
    }
    // Each newline inside the description is followed by the column's indent, so continuation
    // lines stay under the first one.
    for (char c : description) {
      out += c;
      if (c == '\n') out += std::string(column, ' ');
    }
  }
  return out + "\n";
}

// The positionals' names as the help shows them.
std::string positional_name(const CLI::Option* option) {
  // A positional with a type name set (FILE as ФАЙЛ) shows that; otherwise its own name.
  return option->get_type_name().empty() ? option->get_name() : option->get_type_name();
}

class RussianFormatter : public CLI::Formatter {
 public:
  // The name and its option text become the left part of the row; the description starts at the
  // formatter's column width.
  std::string make_option(const CLI::Option* option, bool is_positional) const override {
    return help_row(make_option_name(option, is_positional) + make_option_opts(option),
                    make_option_desc(option), get_column_width());
  }
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override {
    return is_positional ? positional_name(option)
                         : CLI::Formatter::make_option_name(option, false);
  }
  // A required positional shows only the translated REQUIRED label; an optional positional shows
  // nothing.
  std::string make_option_opts(const CLI::Option* option) const override {
    // A positional's name is its type already; for options, CLI11's own text.
    if (option->get_positional()) return option->get_required() ? " " + get_label("REQUIRED") : "";
    // A repeated option takes one value each time: no "..." after it.
    std::string opts = CLI::Formatter::make_option_opts(option);
    // Removes the first " ..." (4 characters) that CLI11 adds for a vector option such as --port.
    if (const auto dots = opts.find(" ..."); dots != std::string::npos) opts.erase(dots, 4);
    return opts;
  }
  std::string make_option_usage(const CLI::Option* option) const override {
    return positional_name(option);
  }
  // Subcommand rows get the same character-based padding as option rows.
  std::string make_subcommand(const CLI::App* sub) const override {
    return help_row(sub->get_display_name(true), sub->get_description(), get_column_width());
  }
};

// The option values as CLI11 fills them, before they are checked.
struct Raw {
  // One Raw serves every subcommand, and several subcommands bind the same field: file holds
  // backup's and restore's FILE and apply's PROFILE, and ports holds --port everywhere. Only one
  // command runs per line, so these bindings do not meet.
  std::string registry;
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
  // The OSDP fields stay text until check_osdp reads them; an empty string means the option was
  // not given.
  std::string baud;
  std::string address;
  std::string secure;
  std::string key;
  std::string khz125;
};

// Puts the command under the "Команды" help section and its own --help under "Параметры".
CLI::App* subcommand(CLI::App& parent, const std::string& name, const std::string& description) {
  CLI::App* command = parent.add_subcommand(name, description);
  command->group("Команды");
  command->get_help_ptr()->group("Параметры");
  return command;
}

// With allow_extra_args(false) each --port takes exactly one value, so the word after it is not
// read as a second port; several ports need --port repeated.
void device_options(CLI::App& command, Raw& raw) {
  command.add_option("-p,--port", raw.ports, "Порт устройства; для нескольких — несколько раз")
      ->type_name("ПОРТ")
      ->allow_extra_args(false);
  command.footer(kSeveralDevices);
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

// A KV-L file command with --export FILE or --import FILE (one of the two).
void file_pair_command(CLI::App& parent, Raw& raw, Command& command, const std::string& name,
                       const std::string& description, const std::string& export_text,
                       const std::string& import_text, Command exports, Command imports) {
  // Builds one subcommand that exports or imports; CLI11 rejects --export and --import together
  // through excludes.
  auto* sub = subcommand(parent, name, description);
  device_options(*sub, raw);
  confirm_option(*sub, raw);
  no_backup_option(*sub, raw);
  auto* export_option =
      sub->add_option("--export", raw.export_file, export_text)->type_name("ФАЙЛ");
  auto* import_option =
      sub->add_option("--import", raw.import_file, import_text)->type_name("ФАЙЛ");
  export_option->excludes(import_option);
  sub->footer(port_rule());
  // A non-empty --import picks the import command; otherwise the export command is chosen, even
  // when neither option was given, and parse_command_line then rejects the empty --export. raw and
  // command are locals of parse_command_line, alive for the whole parse.
  sub->callback([&raw, &command, exports, imports] {
    command = raw.import_file.empty() ? exports : imports;
  });
}

// The text after the first ": " of a CLI11 message (the arguments it names), or none.
std::string after_colon(const std::string& text) {
  // Example: "The following arguments were not expected: x y" gives "x y"; with no ": " the result
  // is empty.
  const auto at = text.find(": ");
  return at == std::string::npos ? std::string() : text.substr(at + 2);
}

// The text before the first occurrence of `tail`.
std::string before(const std::string& text, const std::string& tail) {
  // Returns the whole text when `tail` does not occur.
  const auto at = text.find(tail);
  return at == std::string::npos ? text : text.substr(0, at);
}

// The positionals named in help as their type (FILE as ФАЙЛ), the options as typed.
std::string shown_name(const CLI::App& app, const std::string& name) {
  // Searches this level's positionals first, then each subcommand in turn, and returns the first
  // renamed result: "FILE" becomes "ФАЙЛ". An option name such as "--csv" matches no positional
  // and comes back unchanged.
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional() && option->get_name() == name) return positional_name(option);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    const std::string shown = shown_name(*sub, name);
    if (shown != name) return shown;
  }
  return name;
}

// The commands of the level where one is missing: the deepest subcommand given.
std::string commands(const CLI::App& app, const std::string&) {
  // get_subcommands() without a filter yields only the subcommands taken by the parse, so this
  // loop descends along the command words given; "velt-cli kvl" stops at kvl and lists kvl's
  // commands.
  const CLI::App* level = &app;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (const CLI::App* sub : level->get_subcommands()) {
      level = sub;
      deeper = true;
      break;
    }
  }
  std::string names;
  // The filter that accepts everything lists all subcommands of that level, not only the parsed
  // ones.
  for (const CLI::App* sub : level->get_subcommands([](const CLI::App*) { return true; })) {
    if (!names.empty()) names += ", ";
    names += sub->get_name();
  }
  return names;
}

// CLI11's message for an option, split at `separator`: the part before and after it.
std::pair<std::string, std::string> split_at(const std::string& text,
                                             const std::string& separator) {
  const auto at = text.find(separator);
  // Without the separator the whole text is the first part and the second is empty.
  if (at == std::string::npos) return {text, ""};
  return {text.substr(0, at), text.substr(at + separator.size())};
}

// A value CLI11 could not take, in Russian. The library's messages name the option and the
// value; only those are kept.
std::string conversion_text(const std::string& what) {
  // Example: "Could not convert: --x = abc" gives option "--x" and value "abc"; the rest of
  // CLI11's wording is dropped.
  constexpr std::string_view kCouldNot = "Could not convert: ";
  constexpr std::string_view kValue = "The value ";
  if (what.starts_with(kCouldNot)) {
    const auto [option, value] = split_at(what.substr(kCouldNot.size()), " = ");
    return "недопустимое значение " + value + " у параметра " + option;
  }
  if (what.starts_with(kValue)) {
    const auto [value, option] =
        split_at(what.substr(kValue.size()), " is not an allowed value for ");
    return "недопустимое значение " + value + " у параметра " + option;
  }
  // A flag given a value, or a value other than true/false; the option's name is the text before
  // the first colon.
  if (what.find(": too many inputs for a flag") != std::string::npos ||
      what.find(": Should be true/false") != std::string::npos) {
    return "параметр " + before(what, ":") + " принимает только true или false";
  }
  return "недопустимое значение в командной строке";
}

// A CLI11 error in Russian, naming the option or argument the library's message names; the
// library's English never reaches the operator.
std::string russian(const CLI::App& app, const CLI::ParseError& e,
                    const std::optional<std::string>& unknown_command) {
  // Chooses the Russian text by the error's class name from get_name(), then pulls the option or
  // argument names out of CLI11's English message.
  const std::string name = e.get_name();
  const std::string what = e.what();
  if (name == "RequiredError") {
    // A missing command. When options_after_command found a word where a command belongs, that
    // word is named as an unknown command; the list comes from the deepest level given.
    if (what.starts_with("A subcommand") || what.starts_with("Requires at least")) {
      // A word in the command's place that is no command: it is named.
      if (unknown_command) {
        return "неизвестная команда " + *unknown_command + " (команды: " + commands(app, what) +
               ")";
      }
      return "не указана команда (" + commands(app, what) + ")";
    }
    // Any other missing item whose message does not end in " is required" gets a generic text
    // naming nothing.
    if (!what.ends_with(" is required")) return "не указан обязательный параметр";
    std::string missing = before(what, " is required");
    // The options CLI11 names with all their spellings: "-p,--port".
    if (const auto comma = missing.rfind(','); comma != std::string::npos) {
      missing = missing.substr(comma + 1);
    }
    // "-p,--port is required" keeps "--port", the part after the last comma; a positional such as
    // FILE is shown as ФАЙЛ.
    return "не указан обязательный аргумент " + shown_name(app, missing);
  }
  if (name == "ExtrasError" || what.starts_with("The following argument")) {
    return "непонятные аргументы: " + after_colon(what);
  }
  if (name == "ArgumentMismatch") {
    // By default the option is the first word of the message before its first colon; the two
    // "Expected" forms replace it below.
    std::string option = before(before(what, ":"), " ");
    if (what.starts_with("Expected")) option = after_colon(what);
    if (what.starts_with("Expected") && what.find(" arguments to ") != std::string::npos) {
      // For a message of the form "Expected N arguments to OPT, got M", the option is the text
      // between " arguments to " and the next comma.
      option = before(split_at(what, " arguments to ").second, ",");
    }
    return "у параметра " + option + " неверное число значений";
  }
  // Only messages containing " excludes " are split; others fall to the generic text at the end.
  if (name == "ExcludesError" && what.find(" excludes ") != std::string::npos) {
    const auto [first, second] = split_at(what, " excludes ");
    return first + " и " + second + " нельзя указывать вместе";
  }
  if (name == "RequiresError" && what.find(" requires ") != std::string::npos) {
    const auto [first, second] = split_at(what, " requires ");
    return "параметр " + first + " требует " + second;
  }
  if (name == "ConversionError") return conversion_text(what);
  // Keeps the text before the first colon of CLI11's message as the option's name.
  if (name == "ValidationError") return "недопустимое значение параметра " + before(what, ":");
  return "ошибка в командной строке";
}

// Whether the option named `word` (-p, --port) takes a value at any level of the line.
bool takes_value(const CLI::App& app, const std::string& word) {
  // The first non-positional option at this level that answers to the word decides by its minimum
  // value count; only when none answers are the subcommands searched, and any one taking a value
  // makes the answer true.
  for (const CLI::Option* option : app.get_options()) {
    if (!option->get_positional() && option->check_name(word)) {
      return option->get_expected_min() > 0;
    }
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (takes_value(*sub, word)) return true;
  }
  return false;
}

const CLI::App* subcommand_named(const CLI::App& level, const std::string& word) {
  // check_name accepts any name the subcommand answers to; nullptr when the word names none at
  // this level.
  for (const CLI::App* sub : level.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

// The line as CLI11 reads it, and the word in a command's place that is no command.
struct Line {
  // The reordered words handed to CLI11; the original line when nothing was moved.
  std::vector<std::string> args;
  // Set when a word stands where this level expects a command and names none; russian() reports
  // it.
  std::optional<std::string> unknown_command;
};

// The line with the options written before the command (velt-cli --port P kvl backup FILE)
// moved to just after the command's words, where the command reads them, as git-style tools
// take them. Options of the level they are written at (--help, --version) stay where they are.
Line options_after_command(const CLI::App& app, const std::vector<std::string>& args) {
  // Example: "--port COM3 kvl backup f.bin" holds "--port COM3", reads kvl and backup, stops at
  // the leaf backup and gives "kvl backup --port COM3 f.bin".
  Line line;
  const CLI::App* level = &app;
  std::vector<std::string> words;
  std::vector<std::string> held;
  std::size_t at = 0;
  std::size_t command_end = 0;
  // Before any command word every dash word is held; once inside a command, a dash word that
  // command defines ends the scan and stays in place.
  while (at < args.size()) {
    const std::string& arg = args[at];
    // Words after "--" are never scanned or moved.
    if (arg == "--") break;
    if (arg.size() > 1 && arg.front() == '-') {
      // The program's own options (--registry) go after the command as well.
      const bool own = level != &app && level->get_option_no_throw(arg) != nullptr;
      if (own) break;
      held.push_back(arg);
      // --port=P and -pP carry their value; --port P has it next.
      const bool joined = arg.find('=') != std::string::npos || (arg[1] != '-' && arg.size() > 2);
      if (!joined && at + 1 < args.size() && takes_value(app, arg)) held.push_back(args[++at]);
      ++at;
      continue;
    }
    const CLI::App* sub = subcommand_named(*level, arg);
    // The scan ends here; held words still move after the command words read so far, so "--port P
    // kvl bakup f" becomes "kvl --port P bakup f".
    if (sub == nullptr) {
      line.unknown_command = arg;
      break;
    }
    level = sub;
    words.push_back(arg);
    command_end = ++at;
    // A leaf command reads the rest as its own arguments, so they are not looked up as
    // subcommands.
    if (level->get_subcommands([](const CLI::App*) { return true; }).empty()) break;
  }
  // With no held option or no command word, such as "velt-cli --help", the line goes to CLI11
  // unchanged.
  if (held.empty() || words.empty()) {
    line.args = args;
    return line;
  }
  line.args = words;
  line.args.insert(line.args.end(), held.begin(), held.end());
  // The words after the last command word follow the held options unchanged; held words taken from
  // before command_end are not copied twice.
  line.args.insert(line.args.end(), args.begin() + static_cast<std::ptrdiff_t>(command_end),
                   args.end());
  return line;
}

// on/off, in any letter case.
std::optional<bool> on_off(std::string text) {
  // Lowercases a copy, so "ON" and "Off" are accepted; any other text gives no value.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// The ports part, common to every device command.
void check_ports(const Request& request) {
  // Each port is compared with all earlier ones through same_port, so a port written twice in
  // spellings same_port treats as one is refused.
  for (std::size_t i = 0; i < request.ports.size(); ++i) {
    if (request.ports[i].empty()) throw UsageError{"пустое имя порта в --port"};
    for (std::size_t j = 0; j < i; ++j) {
      if (same_port(request.ports[j], request.ports[i])) {
        throw UsageError{"порт " + request.ports[i] + " указан дважды"};
      }
    }
  }
  if (request.all && !request.ports.empty()) {
    throw UsageError{"--port и --all нельзя указывать вместе"};
  }
  // Every device command needs either --port or --all; ports and kvl backups skip this check.
  if (!request.all && request.ports.empty()) throw UsageError{"укажите --port ПОРТ или --all"};
  // One output file per device: several devices need the port in the file name.
  if (writes_file(request.command) && (request.all || request.ports.size() > 1) &&
      request.file.find(kPortPlaceholder) == std::string::npos) {
    throw UsageError{std::string("для нескольких устройств имя файла должно содержать ") +
                     kPortPlaceholder + ", например backup_" + kPortPlaceholder + ".bin"};
  }
}

// Each field is checked only when its text is non-empty; the first failing check throws, so one
// error is reported at a time.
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
    // The key is refused when longer than kvr::kMaxKeyDigits or when decode_hex rejects it.
    if (raw.key.size() > kvr::kMaxKeyDigits || !decode_hex(raw.key)) {
      throw UsageError{
          "ключ: чётное число шестнадцатеричных цифр, не более 32 (без пробелов и разделителей)"};
    }
    change.key_text = raw.key;
  }
  // `== true` on the optional is false both when --secure is absent and when it is off, so the key
  // and "--secure on" must come together: "--secure off --key AA" fails at the next check.
  if (change.secure_channel == true && !change.key_text) {
    throw UsageError{"с --secure on укажите ключ: --key HEX"};
  }
  if (change.key_text && change.secure_channel != true) {
    throw UsageError{"--key записывается только вместе с --secure on"};
  }
  // The reader's 125 kHz switch cannot be read back, so a write states it.
  const auto khz = on_off(raw.khz125);
  // Any write needs --khz125: "kvr osdp --baud 9600" alone selects a write and fails here.
  if (!khz) throw UsageError{"при записи настроек укажите --khz125 on или off"};
  change.khz125_on = *khz;
  return change;
}

// Its --port may be given at most once and excludes --device; both rules are checked after
// parsing. There is no --all here.
void backups_command(CLI::App& kvl, Raw& raw, std::function<void()> selected) {
  auto* backups =
      subcommand(kvl, "backups", "Автоматические резервные копии памяти ручек на этом компьютере");
  backups->add_option("-p,--port", raw.ports, "Только копии ручки на этом порту")
      ->type_name("ПОРТ");
  backups->add_option("--device", raw.device_text, "Только копии ручки с этим текстом устройства")
      ->type_name("ТЕКСТ");
  backups->add_flag("--json", raw.json, "Каждая копия одной строкой JSON");
  backups->callback(std::move(selected));
}

}  // namespace

// Builds the whole command tree on each call; the callbacks store into raw, command and
// registry_raw, locals that outlive app's parse. Returns a request, or none and an exit status.
ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  CLI::App app(
      "velt-cli: резервные копии, восстановление, журналы и настройка устройств VELT "
      "(KV-L, KV-R) из командной строки.",
      "velt-cli");
  auto formatter = std::make_shared<RussianFormatter>();
  app.formatter(formatter);
  formatter->label("Usage", "Использование");
  formatter->label("OPTIONS", "ПАРАМЕТРЫ");
  formatter->label("SUBCOMMAND", "КОМАНДА");
  formatter->label("SUBCOMMANDS", "КОМАНДЫ");
  formatter->label("Positionals", "Аргументы");
  formatter->label("REQUIRED", "обязательно");
  formatter->label("Excludes", "Исключает");
  formatter->label("Needs", "Требует");
  formatter->label("TEXT", "ТЕКСТ");
  // Descriptions start at kHelpColumn characters, as help_row lays them out.
  formatter->column_width(kHelpColumn);
  app.option_defaults()->group("Параметры");
  app.set_help_flag("-h,--help", "Показать справку и выйти")->group("Параметры");
  app.set_version_flag("--version", kVersion, "Показать версию и выйти")->group("Параметры");
  app.footer(port_rule() +
             "\nКод завершения: 0 — успех, 1 — ошибка устройства или файла, 2 — ошибка в "
             "командной строке, 130 — прервано.");
  // A line without a command is a RequiredError, reported as a missing command with the list of
  // commands.
  app.require_subcommand(1);
  // --registry may stand before or after the command.
  app.fallthrough();

  Raw raw;
  app.add_option("--registry", raw.registry,
                 "Реестр объекта: файл SQLite или postgresql://пользователь@сервер:порт/база "
                 "(иначе VELT_REGISTRY, иначе файл в папке данных программы)")
      ->type_name("РЕЕСТР");
  // Overwritten by the callback of whichever command the parse selects.
  Command command = Command::Ports;
  // Returns a callback that stores c in command when its subcommand is parsed.
  auto select = [&command](Command c) { return [&command, c]() { command = c; }; };

  auto* ports = subcommand(app, "ports", "Все последовательные порты и что на них отвечает");
  ports->add_option("-p,--port", raw.ports, "Ещё порт, которого нет в списке системы")
      ->type_name("ПОРТ")
      ->allow_extra_args(false);
  ports->add_flag("--json", raw.json, "Результат по каждому порту одной строкой JSON");
  ports->add_flag("--trace", raw.trace, "Показывать обмен с устройством");
  ports->callback(select(Command::Ports));

  auto* kvl = subcommand(app, "kvl", "Ручка KV-L: память, пользователи, настройки, журнал");
  // "velt-cli kvl" alone is a RequiredError, reported with the list of kvl's commands.
  kvl->require_subcommand(1);
  auto* backup = subcommand(*kvl, "backup", "Сохранить всю память (32768 байт) в файл образа");
  device_options(*backup, raw);
  no_backup_option(*backup, raw);
  backup->add_option("FILE", raw.file, "Файл образа")->required()->type_name("ФАЙЛ");
  backup->footer(port_rule());
  backup->callback(select(Command::KvlBackup));

  auto* restore =
      subcommand(*kvl, "restore",
                 "Записать настройки (кроме байтов 8–9), PIN администратора и пользователей "
                 "из файла образа: только отличающиеся блоки, с проверкой чтением");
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
  journal->footer(port_rule());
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

  // The 64-byte limit is checked after parsing against kMaxTextBytes.
  auto* text = subcommand(*kvl, "text", "Записать текстовую запись ручки (до 64 байт)");
  device_options(*text, raw);
  text->add_option("TEXT", raw.text, "Текст")->required()->type_name("ТЕКСТ");
  text->callback(select(Command::KvlText));

  auto* jobs = subcommand(
      *kvl, "jobs", "Выполнить ожидающие задания реестра (отзыв карт) на подключённых ручках");
  device_options(*jobs, raw);
  confirm_option(*jobs, raw);
  no_backup_option(*jobs, raw);
  jobs->callback(select(Command::KvlJobs));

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
  // Any of the five write options selects a write; "kvr osdp --port COM3" only reads.
  osdp->callback([&] {
    const bool writes = !raw.baud.empty() || !raw.address.empty() || !raw.secure.empty() ||
                        !raw.key.empty() || !raw.khz125.empty();
    command = writes ? Command::KvrOsdpWrite : Command::KvrOsdpRead;
  });

  auto* card = subcommand(*kvr, "card", "Считать карту и показать её UID");
  device_options(*card, raw);
  card->callback(select(Command::KvrCard));

  RegistryRaw registry_raw;
  // The registry commands keep their values in registry_raw, checked by registry_request after
  // parsing.
  add_registry_commands(app, registry_raw, [&command](Command c) { command = c; });

  ParseOutcome outcome;
  // argv + min(argc, 1) skips the program name, and gives an empty line when argc is 0.
  const Line line =
      options_after_command(app, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  try {
    // CLI11 takes the words last first.
    std::vector<std::string> words = line.args;
    // CLI11's parse of a vector takes the last element first, so the words are reversed to be read
    // in order.
    std::reverse(words.begin(), words.end());
    app.parse(words);
    Request request;
    request.command = command;
    request.ports = raw.ports;
    request.all = raw.all;
    request.json = raw.json;
    request.trace = raw.trace;
    request.yes = raw.yes;
    request.text = raw.text;
    request.no_backup = raw.no_backup;
    request.registry_location = raw.registry;
    // Chooses where request.file comes from, and runs each command's own checks.
    switch (command) {
      case Command::KvlJournal:
        request.file = raw.csv;
        break;
      case Command::KvlUsersExport:
      case Command::KvlSettingsExport:
        // Only reached when neither --export nor --import was given, since a non-empty --import
        // selects the import command.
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
        if (request.ports.size() > 1) {
          throw UsageError{"для kvl backups укажите не больше одного --port"};
        }
        if (!request.ports.empty() && request.device_text) {
          throw UsageError{"--port и --device нельзя указывать вместе"};
        }
        break;
      case Command::KvlText:
        // size() counts bytes, so the message reports bytes as well.
        if (raw.text.size() > kMaxTextBytes) {
          throw UsageError{"текст длиннее 64 байт (" + std::to_string(raw.text.size()) + ")"};
        }
        break;
      default:
        // FILE or PROFILE for the commands that take one; empty for the rest.
        request.file = raw.file;
        break;
    }
    // Registry commands have their own checks; ports and kvl backups take optional ports and skip
    // check_ports.
    if (is_registry(command)) {
      if (auto error = registry_request(registry_raw, request)) throw UsageError{*error};
    } else if (command != Command::Ports && command != Command::KvlBackups) {
      check_ports(request);
    }
    // From here on a port has one spelling: the one the port list shows, which results name
    // and backups record.
    for (std::string& port : request.ports) port = canonical_port_name(port);
    outcome.request = std::move(request);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse with a success-coded ParseError; app.exit prints the help
    // or version and returns its code.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      outcome.exit_status = app.exit(e, out, err);
      return outcome;
    }
    err << "velt-cli: " << russian(app, e, line.unknown_command) << "\n" << kHelpHint << "\n";
    // Exit status 2 is the usage-error code the main help's footer lists.
    outcome.exit_status = 2;
  } catch (const UsageError& e) {
    err << "velt-cli: " << e.message << "\n" << kHelpHint << "\n";
    outcome.exit_status = 2;
  }
  // On an error the request is empty, and the caller returns exit_status.
  return outcome;
}

}  // namespace velt::cli

/*
 * Builds the registry subcommand tree on a CLI11 App and turns the raw strings it fills into a
 * checked RegistryQuery. add_registry_commands binds every option to a field of one shared
 * RegistryRaw, and each subcommand's callback reports its Command through select. registry_request
 * must run after parsing, once raw holds the typed values. It returns the first usage error it
 * finds, and request may already be partly filled by then.
 */
#include "cli/registry_parse.hpp"

#include "utils/registry/records.hpp"

namespace velt::cli {
namespace {

CLI::App* command(CLI::App& parent, const std::string& name, const std::string& description) {
  // Every subcommand is listed under "Команды" in help, and its help flag under "Параметры".
  CLI::App* sub = parent.add_subcommand(name, description);
  sub->group("Команды");
  sub->get_help_ptr()->group("Параметры");
  return sub;
}

// "2025-03-21" or "2025-03-21 14:05" or "2025-03-21 14:05:09"; none for anything else.
std::optional<std::string> time_bound(const std::string& text, bool end_of_day) {
  // Positions marked '0' in the template need a digit, and every other position must match
  // exactly. The length picks how much of the template applies. Example: "2025-03-21" becomes
  // "2025-03-21 00:00:00" as a start bound and "2025-03-21 23:59:59" as an end bound; "2025-03-21
  // 14:05" gets ":00" or ":59".
  static const std::string kPattern = "0000-00-00 00:00:00";
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = kPattern[i] == '0';
    if (digit ? (text[i] < '0' || text[i] > '9') : text[i] != kPattern[i]) return std::nullopt;
  }
  if (text.size() == 10) return text + (end_of_day ? " 23:59:59" : " 00:00:00");
  if (text.size() == 16) return text + (end_of_day ? ":59" : ":00");
  return text;
}

}  // namespace

bool is_registry(Command c) {
  return c == Command::RegistryDevices || c == Command::RegistryCards ||
         c == Command::RegistryWhere || c == Command::RegistryJournal ||
         c == Command::RegistryRevoke || c == Command::RegistryJobs || c == Command::RegistryCopy;
}

void add_registry_commands(CLI::App& app, RegistryRaw& raw, std::function<void(Command)> select) {
  auto* registry = command(app, "registry",
                           "Реестр объекта: ручки и считыватели, карты, общий журнал, отзыв карт");
  // Exactly one subcommand is required, so "registry" on its own is a usage error.
  registry->require_subcommand(1);
  // Each closure keeps its own copy of select and its Command, so every subcommand reports itself,
  // not the last one added.
  auto chosen = [select](Command c) { return [select, c]() { select(c); }; };
  // Captures raw by reference, so raw must outlive parsing. Every subcommand's --json sets the
  // same field.
  auto json = [&raw](CLI::App* sub) {
    sub->add_flag("--json", raw.json, "Каждая строка результата одним объектом JSON");
  };

  auto* devices = command(*registry, "devices", "Ручки и считыватели: последнее чтение и запись");
  json(devices);
  devices->callback(chosen(Command::RegistryDevices));

  auto* cards = command(*registry, "cards", "Карты и их владельцы; импорт и экспорт CSV (UTF-8)");
  cards->add_option("--import", raw.import_file, "Добавить карты и владельцев из файла CSV")
      ->type_name("ФАЙЛ");
  cards->add_option("--export", raw.export_file, "Сохранить карты и владельцев в файл CSV")
      ->type_name("ФАЙЛ");
  json(cards);
  cards->callback(chosen(Command::RegistryCards));

  auto* where = command(*registry, "where",
                        "Где записана карта: ручки и ячейки по их последнему "
                        "чтению");
  where->add_option("UID", raw.uid, "UID карты")->required()->type_name("UID");
  json(where);
  where->callback(chosen(Command::RegistryWhere));

  auto* journal = command(*registry, "journal", "Общий журнал всех ручек, новые записи первыми");
  journal->add_option("--handle", raw.handle, "Только эта ручка (имя или номер)")
      ->type_name("РУЧКА");
  journal->add_option("--from", raw.from, "С этого времени: ГГГГ-ММ-ДД [ЧЧ:ММ[:СС]]")
      ->type_name("ВРЕМЯ");
  // The end is inclusive because time_bound extends a bare date or minute to its last second.
  journal->add_option("--to", raw.to, "По это время включительно")->type_name("ВРЕМЯ");
  journal->add_option("--event", raw.event, "Только события с этим кодом (0–255)")
      ->type_name("КОД");
  journal->add_option("--card", raw.card, "Только события этой карты")->type_name("UID");
  journal->add_option("--holder", raw.holder, "Только события карт владельца (часть имени)")
      ->type_name("ИМЯ");
  journal->add_option("--limit", raw.limit, "Не больше стольких записей")->type_name("ЧИСЛО");
  // Shares export_file with cards --export; the chosen command decides what is written.
  journal->add_option("--csv", raw.export_file, "Сохранить в файл CSV с ручкой и владельцем")
      ->type_name("ФАЙЛ");
  json(journal);
  journal->callback(chosen(Command::RegistryJournal));

  auto* revoke = command(*registry, "revoke",
                         "Отозвать карту: задание удалить её из каждой ручки, где она записана");
  revoke->add_option("UID", raw.uid, "UID карты")->required()->type_name("UID");
  json(revoke);
  revoke->callback(chosen(Command::RegistryRevoke));

  auto* jobs = command(*registry, "jobs", "Задания отзыва карт и состояние каждой ручки");
  jobs->add_option("UID", raw.uid, "Только задания этой карты")->type_name("UID");
  json(jobs);
  jobs->callback(chosen(Command::RegistryJobs));

  auto* copy = command(*registry, "copy",
                       "Скопировать весь реестр в пустой: из файла SQLite в базу PostgreSQL или "
                       "обратно");
  copy->add_option("--from", raw.copy_from, "Откуда: файл SQLite или postgresql://...")
      ->required()
      ->type_name("РЕЕСТР");
  copy->add_option("--to", raw.copy_to, "Куда: файл SQLite или postgresql://...")
      ->required()
      ->type_name("РЕЕСТР");
  copy->callback(chosen(Command::RegistryCopy));
}

std::optional<std::string> registry_request(const RegistryRaw& raw, Request& request) {
  RegistryQuery& q = request.registry;
  // A --json already set elsewhere is kept; raw.json can only turn it on.
  request.json = request.json || raw.json;
  if (!raw.uid.empty()) {
    // Any later error returns with q.uid already set. The error text states the form normalize_uid
    // accepts.
    const auto uid = registry::normalize_uid(raw.uid);
    if (!uid) return "UID: чётное число шестнадцатеричных цифр, не более 20";
    q.uid = *uid;
  }
  if (!raw.card.empty()) {
    const auto uid = registry::normalize_uid(raw.card);
    if (!uid) return "--card: чётное число шестнадцатеричных цифр, не более 20";
    q.card = *uid;
  }
  if (!raw.from.empty()) {
    q.from = time_bound(raw.from, false);
    if (!q.from) return "--from: время в виде ГГГГ-ММ-ДД или ГГГГ-ММ-ДД ЧЧ:ММ[:СС]";
  }
  if (!raw.to.empty()) {
    q.to = time_bound(raw.to, true);
    if (!q.to) return "--to: время в виде ГГГГ-ММ-ДД или ГГГГ-ММ-ДД ЧЧ:ММ[:СС]";
  }
  if (!raw.event.empty()) {
    // The -1 sentinel covers every bad form: stoi throwing on non-numbers or overflow, or leftover
    // characters. Example: "12a" leaves used at 2 of 3, so it is rejected; "255" passes and "256"
    // fails the range check. Leading spaces pass, since stoi skips them.
    int code = -1;
    try {
      std::size_t used = 0;
      code = std::stoi(raw.event, &used);
      if (used != raw.event.size()) code = -1;
    } catch (...) {
      code = -1;
    }
    if (code < 0 || code > 255) return "--event: код события, число 0–255";
    q.event = code;
  }
  if (!raw.handle.empty()) q.handle = raw.handle;
  if (!raw.holder.empty()) q.holder = raw.holder;
  // Checked after the values above, so a bad UID or time is reported before this conflict.
  if (!raw.import_file.empty() && !raw.export_file.empty()) {
    return "--import и --export нельзя указывать вместе";
  }
  // These fields are copied as typed, empty or zero included; the command that runs decides which
  // ones it reads.
  q.limit = raw.limit;
  q.copy_from = raw.copy_from;
  q.copy_to = raw.copy_to;
  q.import_file = raw.import_file;
  q.export_file = raw.export_file;
  return std::nullopt;
}

}  // namespace velt::cli

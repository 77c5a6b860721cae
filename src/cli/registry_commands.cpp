/*
 * Runs the registry commands and carries out pending revoke jobs on a handle. run_registry handles
 * copy on its own, flushes the registry's outbox, then hands the storage to one helper per
 * command. Each helper prints one compact JSON object or one spaced text line per row, and reports
 * storage failures through failed with exit status 1. carry_out_jobs works on a handle region that
 * has already been read: it fetches the handle's pending jobs, plans which slots to clear, writes
 * only the changed blocks and then marks the jobs finished. Throughout, it sets the result's
 * message, ok flag and details.
 */
#include "cli/registry_commands.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/file_checks.hpp"
#include "cli/registry_parse.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/registry/csv.hpp"
#include "utils/registry/handle_jobs.hpp"
#include "utils/registry/records.hpp"
#include "utils/registry/revoke.hpp"

namespace velt::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNoRegistryText = "реестр недоступен";

void print_json(Environment& env, const Json& j) {
  // Indent -1 keeps each object on one line. The replace handler substitutes invalid UTF-8 instead
  // of throwing, so a malformed stored name cannot abort the listing.
  env.out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

Json optional_json(const std::optional<std::string>& text) {
  // A missing value becomes JSON null, not an empty string.
  return text ? Json(*text) : Json(nullptr);
}
// Every failure path returns through here, so the prefix and the exit status 1 stay the same
// everywhere.
int failed(Environment& env, const std::string& text) {
  env.err << "velt-cli: " << text << "\n";
  return 1;
}

int devices(const Request& request, Environment& env, registry::Storage& store) {
  // Both lists are fetched before anything is printed, so a failure of either one prints no rows
  // at all. Handles are then always printed before readers.
  auto handles = store.handles();
  if (!handles) return failed(env, std::string(kNoRegistryText) + ": " + handles.error());
  auto readers = store.readers();
  if (!readers) return failed(env, std::string(kNoRegistryText) + ": " + readers.error());
  for (const auto& h : handles.value()) {
    if (request.json) {
      print_json(env, Json{{"kind", "handle"},
                           {"id", h.id},
                           {"name", h.name},
                           {"shown_name", h.shown_name},
                           {"name_clash", h.name_clash},
                           {"identification", h.identification},
                           {"port", h.last_port},
                           {"last_read", h.last_read},
                           {"backup", optional_json(h.last_backup)},
                           {"reads", h.reads},
                           {"journal_records", h.journal_records}});
    } else {
      env.out << "ручка " << h.id << "  " << h.shown_name << "  " << h.last_port << "  "
              << h.last_read << "  чтений: " << h.reads
              << "  записей журнала: " << h.journal_records
              << (h.last_backup ? "  " + *h.last_backup : std::string()) << "\n";
    }
  }
  for (const auto& r : readers.value()) {
    if (request.json) {
      print_json(env, Json{{"kind", "reader"},
                           {"id", r.id},
                           {"name", r.name},
                           {"identification", r.identification},
                           {"port", r.port},
                           {"osdp_address", r.osdp_address ? Json(*r.osdp_address) : Json()},
                           {"last_write", r.last_write},
                           {"writes", r.writes}});
    } else {
      env.out << "считыватель " << r.id << "  " << (r.name.empty() ? "без имени" : r.name) << "  "
              << r.port << "  " << r.last_write << "  записей: " << r.writes << "\n";
    }
  }
  return 0;
}

int import_cards(const Request& request, Environment& env, registry::Storage& store) {
  // The registry's size cap is passed to the read, and its error text is reported after the file
  // name.
  auto bytes = read_input_file(request.registry.import_file, registry::kMaxCardsFileBytes);
  if (!bytes) {
    return failed(
        env, "не удалось прочитать файл " + request.registry.import_file + ": " + bytes.error());
  }
  auto parsed = registry::parse_cards_csv(std::string(bytes->begin(), bytes->end()));
  // The parse error carries the line number. One bad UID rejects the whole file before set_cards,
  // so nothing from it is stored.
  if (!parsed) {
    return failed(env, "строка " + std::to_string(parsed.error().line) + " файла " +
                           request.registry.import_file + ": неверный UID карты");
  }
  const std::vector<registry::Card>& cards = parsed.value();
  if (auto stored = store.set_cards(cards); !stored) {
    return failed(env, std::string(kNoRegistryText) + ": " + stored.error());
  }
  env.out << "карт импортировано: " << cards.size() << "\n";
  return 0;
}

int cards(const Request& request, Environment& env, registry::Storage& store) {
  // --import wins here. registry_request already rejects --import together with --export, so the
  // export branch only runs without an import.
  if (!request.registry.import_file.empty()) return import_cards(request, env, store);
  auto all = store.cards();
  if (!all) return failed(env, std::string(kNoRegistryText) + ": " + all.error());
  if (!request.registry.export_file.empty()) {
    const std::string csv = registry::cards_csv(all.value());
    // Holders' names: the owner's only.
    if (auto written =
            write_file_atomically(request.registry.export_file, csv, FileAccess::OwnerOnly);
        !written) {
      return failed(
          env, "не удалось записать файл " + request.registry.export_file + ": " + written.error());
    }
    env.out << "карт сохранено: " << all->size() << " в " << request.registry.export_file << "\n";
    return 0;
  }
  for (const auto& c : all.value()) {
    if (request.json) {
      print_json(env, Json{{"uid", c.uid}, {"holder", c.holder}});
    } else {
      env.out << c.uid << (c.holder.empty() ? "" : "  " + c.holder) << "\n";
    }
  }
  return 0;
}

int where(const Request& request, Environment& env, registry::Storage& store) {
  auto found = store.where(request.registry.uid);
  if (!found) return failed(env, std::string(kNoRegistryText) + ": " + found.error());
  // Slots are printed one-based: slot 0 shows as 1 in both JSON and text.
  for (const auto& p : found.value()) {
    if (request.json) {
      print_json(env, Json{{"handle_id", p.handle_id},
                           {"handle", p.handle},
                           {"slot", p.slot + 1},
                           {"read", p.read_time},
                           {"port", p.port}});
    } else {
      env.out << p.handle << "  ячейка " << p.slot + 1 << "  чтение " << p.read_time << "  "
              << p.port << "\n";
    }
  }
  // An empty answer still exits 0. The note goes to standard error, so standard output carries no
  // line at all.
  if (found->empty()) {
    env.err << "velt-cli: карта " << request.registry.uid
            << " не записана ни в одной ручке (по их последнему чтению)\n";
  }
  return 0;
}

Json journal_json(const registry::JournalRow& r) {
  return Json{{"time", r.time},         {"handle_id", r.handle_id}, {"handle", r.handle},
              {"position", r.position}, {"code", r.code},           {"description", r.description},
              {"card", r.card_uid},     {"holder", r.holder},       {"revoked", r.revoked_card}};
}

int journal(const Request& request, Environment& env, registry::Storage& store) {
  const RegistryQuery& q = request.registry;
  registry::JournalFilter filter;
  if (q.handle) {
    auto handles = store.handles();
    if (!handles) return failed(env, std::string(kNoRegistryText) + ": " + handles.error());
    for (const auto& h : handles.value()) {
      // Matches either the shown name or the id as decimal text: "--handle 3" finds the handle
      // with id 3 as well as one shown as "3". The loop does not stop, so when several match, the
      // last one wins.
      if (h.shown_name == *q.handle || std::to_string(h.id) == *q.handle) filter.handle_id = h.id;
    }
    // A name that matches nothing is an error, not an empty journal.
    if (!filter.handle_id) return failed(env, "в реестре нет ручки " + *q.handle);
  }
  filter.from = q.from;
  filter.to = q.to;
  filter.code = q.event;
  filter.card = q.card;
  filter.holder = q.holder;
  filter.limit = q.limit;
  auto rows = store.journal(filter);
  if (!rows) return failed(env, std::string(kNoRegistryText) + ": " + rows.error());
  // With --csv, the rows go only to the file, and --json has no effect.
  if (!q.export_file.empty()) {
    const std::string csv = registry::journal_csv(rows.value());
    if (auto written = write_file_atomically(q.export_file, csv, FileAccess::OwnerOnly); !written) {
      return failed(env, "не удалось записать файл " + q.export_file + ": " + written.error());
    }
    env.out << "записей журнала: " << rows->size() << " сохранено в " << q.export_file << "\n";
    return 0;
  }
  for (const auto& r : rows.value()) {
    if (request.json) {
      print_json(env, journal_json(r));
    } else {
      env.out << r.time << "  " << r.handle << "  " << r.description
              << (r.card_uid.empty() ? "" : "  " + r.card_uid)
              << (r.holder.empty() ? "" : "  " + r.holder) << (r.revoked_card ? "  ОТОЗВАНА" : "")
              << "\n";
    }
  }
  return 0;
}

Json job_json(const registry::Job& job) {
  Json handles = Json::array();
  for (const auto& h : job.handles) {
    handles.push_back(Json{{"handle_id", h.handle_id},
                           {"handle", h.handle},
                           {"state", registry::state_name(h.status.state)},
                           {"time", h.status.time},
                           {"backup", optional_json(h.status.backup)}});
  }
  Json seen = Json::array();
  // Each row after the revoke is rendered with the same fields as a journal line.
  for (const auto& r : job.seen_after) seen.push_back(journal_json(r));
  return Json{{"job", job.id},
              {"uid", job.uid},
              {"created", job.created},
              {"handles", handles},
              {"seen_after", seen}};
}

void print_job(Environment& env, const Request& request, const registry::Job& job) {
  if (request.json) {
    print_json(env, job_json(job));
    return;
  }
  env.out << "задание " << job.id << ": отзыв карты " << job.uid << " от " << job.created << "\n";
  for (const auto& h : job.handles) {
    env.out << "  " << h.handle << "  " << registry::state_text(h.status.state) << "  "
            << h.status.time << (h.status.backup ? "  " + *h.status.backup : std::string()) << "\n";
  }
  for (const auto& r : job.seen_after) {
    env.out << "  после отзыва: " << r.time << "  " << r.handle << "  " << r.description << "\n";
  }
}

}  // namespace

bool is_registry_command(Command command) {
  // Forwards to the parser's list, so one place decides which commands are registry commands.
  return is_registry(command);
}

int run_registry(const Request& request, Environment& env) {
  // Copy needs no open registry, so it is handled before the flush and the storage lookup. It
  // fails when the environment offers no copy function.
  if (request.command == Command::RegistryCopy) {
    if (!env.copy_registry) return failed(env, "копирование реестра недоступно");
    if (auto copied = env.copy_registry(request.registry.copy_from, request.registry.copy_to);
        !copied) {
      return failed(env, copied.error());
    }
    env.out << "Реестр скопирован\n";
    return 0;
  }
  // What waited in the outbox goes first, so the answers include it.
  if (env.registry != nullptr) env.registry->flush();
  registry::Storage* store = env.registry != nullptr ? env.registry->storage() : nullptr;
  // The storage pointer is null both without a registry and when the registry gives no storage.
  if (store == nullptr) return failed(env, kNoRegistryText);
  switch (request.command) {
    case Command::RegistryDevices:
      return devices(request, env, *store);
    case Command::RegistryCards:
      return cards(request, env, *store);
    case Command::RegistryWhere:
      return where(request, env, *store);
    case Command::RegistryJournal:
      return journal(request, env, *store);
    case Command::RegistryRevoke: {
      // The job is stamped with the local time in ISO form, and the new job is printed the same
      // way as in the jobs listing.
      auto job = store->revoke(request.registry.uid, registry::iso_time(env.local_time()));
      if (!job) return failed(env, std::string(kNoRegistryText) + ": " + job.error());
      print_job(env, request, job.value());
      return 0;
    }
    case Command::RegistryJobs: {
      // An empty UID lists every job; a given one lists only that card's jobs.
      const std::optional<std::string> uid =
          request.registry.uid.empty() ? std::nullopt : std::optional(request.registry.uid);
      auto jobs = store->jobs(uid);
      if (!jobs) return failed(env, std::string(kNoRegistryText) + ": " + jobs.error());
      for (const auto& job : jobs.value()) print_job(env, request, job);
      return 0;
    }
    default:
      // run sends only registry commands here, and the five device-free ones are handled above.
      return 1;
  }
}

void carry_out_jobs(DeviceResult& result, Environment& env, Link& link, std::ostream& trace,
                    const HandleInfo& handle, const ReadForJobs& read) {
  registry::Storage* store = env.registry != nullptr ? env.registry->storage() : nullptr;
  // Without storage or a recorded read, the function returns before any write, leaving ok
  // untouched.
  if (store == nullptr || !read.recorded) {
    result.message = std::string(kNoRegistryText) + ": задания не выполнены";
    return;
  }
  auto pending = store->pending_jobs(read.recorded->handle_id);
  if (!pending) {
    result.message = std::string(kNoRegistryText) + ": " + pending.error();
    return;
  }
  // The handle's name is put into details on every later path, including failures.
  result.details["handle"] = read.recorded->shown_name;
  // No pending jobs: success without writing to the handle.
  if (pending->empty()) {
    result.ok = true;
    result.message = "для ручки «" + read.recorded->shown_name + "» заданий нет";
    result.details["jobs"] = Json::array();
    return;
  }
  // plan.cleared[i] lists the slots freed for pending job i; they are shown one-based, so slot 0
  // appears as 1. plan.wanted is the region with those slots cleared.
  const registry::JobsPlan plan = registry::plan_jobs(read.region, pending.value());
  Json done = Json::array();
  for (std::size_t i = 0; i < pending->size(); ++i) {
    Json slots = Json::array();
    for (std::size_t s : plan.cleared[i]) slots.push_back(s + 1);
    done.push_back(
        Json{{"job", (*pending)[i].job_id}, {"uid", (*pending)[i].uid}, {"slots", slots}});
  }
  // Only blocks that differ from the read are written. If every revoked card was already absent,
  // nothing is sent, yet the jobs are still finished below.
  const auto writes = kvl::changed_writes(read.region, plan.wanted);
  result.details["writes"] = writes.size();
  if (!writes.empty()) {
    auto written = kvl::write_region_changes(link, trace, plan.wanted, writes);
    if (!written) {
      // A mismatch in the read-back and a protocol failure each get their own text. The port and
      // backup text are appended for a partial write.
      const std::string reason =
          std::holds_alternative<kvl::UploadMismatch>(written.error())
              ? std::string(kvl::kUploadMismatchText)
              : kvl::failure_text(std::get<kvl::ProtocolFailure>(written.error()));
      result.message = "задания не выполнены: " + reason + "; " +
                       partly_written_text(handle.port, read.backup_file);
      return;
    }
  }
  // Records the region as now written, the port, the identification, the text record (empty if
  // unknown) and the current local time.
  const registry::WrittenHandle written{*read.recorded,
                                        plan.wanted,
                                        handle.port,
                                        handle.identification,
                                        read.device_text.value_or(""),
                                        registry::iso_time(env.local_time())};
  // The handle has already been written by the time this can fail, and the message then reports
  // only the registry's error.
  if (auto finished =
          registry::finish_jobs(*env.registry, written, pending.value(), read.backup_file);
      !finished) {
    result.message = std::string(kNoRegistryText) + ": " + finished.error();
    return;
  }
  // The job list and backup go into details only once the registry has accepted the finish.
  result.details["jobs"] = done;
  if (read.backup_file) result.details["backup"] = *read.backup_file;
  result.ok = true;
  result.message = "карты удалены из ручки «" + read.recorded->shown_name +
                   "»: " + registry::cards_text(pending.value());
}

}  // namespace velt::cli

/*
 * Converts registry entries to and from the JSON text the outbox keeps, and makes their ids.
 * entry_text writes an object of id, kind and body, the body built by read_json, write_json or
 * inline for a job done; entry_from_text chooses the body reader by that kind. The private helpers
 * come in pairs whose key names must agree.
 */
#include "utils/registry/entry.hpp"

#include <nlohmann/json.hpp>
#include <random>

namespace velt::registry {
namespace {

using Json = nlohmann::json;

// Optional text becomes a JSON string or null; optional_of reads either back, and any other type
// makes get throw, which entry_from_text catches.
Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::optional<std::string> optional_of(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

// Keys here must match read_of's: a key written but never read is lost on the way back, and one
// read but never written makes at() throw, so the entry is refused.
Json read_json(const HandleRead& r) {
  Json users = Json::array();
  for (const auto& u : r.users)
    users.push_back({{"slot", u.slot}, {"uid", u.uid}, {"pin", u.pin_set}});
  Json journal = Json::array();
  for (const auto& j : r.journal) {
    journal.push_back({{"position", j.position},
                       {"record", j.record},
                       {"time", j.time},
                       {"code", j.code},
                       {"description", j.description},
                       {"slot", j.user_slot ? Json(*j.user_slot) : Json(nullptr)},
                       {"card", j.card_uid}});
  }
  return {{"port", r.port},
          {"identification", r.identification},
          {"text", r.device_text},
          {"time", r.time},
          {"settings", r.settings},
          {"admin_pin", r.admin_pin_set},
          {"users", users},
          {"backup", optional_json(r.backup_file)},
          {"whole", r.whole},
          {"journal", journal},
          {"known_handle", r.known_handle ? Json(*r.known_handle) : Json(nullptr)}};
}

HandleRead read_of(const Json& j) {
  HandleRead r;
  r.port = j.at("port").get<std::string>();
  r.identification = j.at("identification").get<std::string>();
  r.device_text = j.at("text").get<std::string>();
  r.time = j.at("time").get<std::string>();
  r.settings = j.at("settings").get<std::string>();
  r.admin_pin_set = j.at("admin_pin").get<bool>();
  for (const auto& u : j.at("users")) {
    r.users.push_back(
        {u.at("slot").get<std::size_t>(), u.at("uid").get<std::string>(), u.at("pin").get<bool>()});
  }
  r.backup_file = optional_of(j.at("backup"));
  r.whole = j.at("whole").get<bool>();
  for (const auto& e : j.at("journal")) {
    JournalRecord rec;
    rec.position = e.at("position").get<std::size_t>();
    rec.record = e.at("record").get<std::string>();
    rec.time = e.at("time").get<std::string>();
    rec.code = e.at("code").get<int>();
    rec.description = e.at("description").get<std::string>();
    // A null slot leaves user_slot empty, the JSON form of an event without a user.
    if (!e.at("slot").is_null()) rec.user_slot = e.at("slot").get<std::size_t>();
    rec.card_uid = e.at("card").get<std::string>();
    r.journal.push_back(std::move(rec));
  }
  if (!j.at("known_handle").is_null()) r.known_handle = j.at("known_handle").get<std::int64_t>();
  return r;
}

Json write_json(const ReaderWrite& w) {
  return {{"port", w.port},
          {"identification", w.identification},
          {"address", w.osdp_address ? Json(*w.osdp_address) : Json(nullptr)},
          {"baud", optional_json(w.osdp_baud)},
          {"time", w.time},
          {"kind", kind_name(w.kind)},
          {"profile", w.profile},
          {"confirmed", w.confirmed}};
}

ReaderWrite write_of(const Json& j) {
  ReaderWrite w;
  w.port = j.at("port").get<std::string>();
  w.identification = j.at("identification").get<std::string>();
  if (!j.at("address").is_null()) w.osdp_address = j.at("address").get<int>();
  w.osdp_baud = optional_of(j.at("baud"));
  w.time = j.at("time").get<std::string>();
  // Each kind is compared with its kind_name; a name matching none leaves w.kind at ReaderWrite's
  // default.
  const std::string kind = j.at("kind").get<std::string>();
  for (auto k :
       {ReaderWriteKind::SaveCells, ReaderWriteKind::ClearCells, ReaderWriteKind::OsdpWrite}) {
    if (kind == kind_name(k)) w.kind = k;
  }
  w.profile = j.at("profile").get<std::string>();
  w.confirmed = j.at("confirmed").get<std::vector<std::size_t>>();
  return w;
}

}  // namespace

std::string new_entry_id() {
  // One generator per thread, seeded with two random_device draws combined into 64 bits, so
  // threads making ids share no state.
  static thread_local std::mt19937_64 random{
      std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
  std::uint64_t high = random();
  std::uint64_t low = random();
  // Nibble i, counted from the top, is bits 60-4i to 63-4i, so nibble 12 is bits 12-15, the first
  // digit of the third group, forced to 4.
  high = (high & ~0xF000ULL) | 0x4000ULL;            // version 4
  // Sets the top two bits of `low` to 10, so the fourth group starts with 8, 9, a or b.
  low = (low & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // variant 1
  static const char* digits = "0123456789abcdef";
  std::string out;
  auto put = [&](std::uint64_t value, int from, int to) {
    for (int i = from; i < to; ++i) out += digits[(value >> (60 - 4 * i)) & 0xF];
  };
  // 32 hex digits grouped 8-4-4-4-12: the first three groups from `high`, the last two from `low`.
  put(high, 0, 8);
  out += '-';
  put(high, 8, 12);
  out += '-';
  put(high, 12, 16);
  out += '-';
  put(low, 0, 4);
  out += '-';
  put(low, 4, 16);
  return out;
}

const char* entry_kind(const Entry& entry) {
  // The case numbers follow the order of Entry::body's alternatives, with JobDone third.
  switch (entry.body.index()) {
    case 0:
      return "handle-read";
    case 1:
      return "reader-write";
    default:
      return "job-done";
  }
}

std::string entry_text(const Entry& entry) {
  Json body;
  if (const auto* read = std::get_if<HandleRead>(&entry.body)) {
    body = read_json(*read);
  } else if (const auto* write = std::get_if<ReaderWrite>(&entry.body)) {
    body = write_json(*write);
  } else {
    const auto& done = std::get<JobDone>(entry.body);
    body = {{"job", done.job_id},
            {"handle", done.handle_id},
            {"time", done.time},
            {"backup", optional_json(done.backup)}};
  }
  // The kind written here is what entry_from_text dispatches on, so entry_kind's names must match
  // its branches.
  return Json{{"id", entry.id}, {"kind", entry_kind(entry)}, {"body", body}}.dump();
}

std::optional<Entry> entry_from_text(const std::string& text) {
  // Parsed without exceptions: text that is not JSON gives a discarded value, which is not an
  // object.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A missing key (at) or a wrong type (get) throws a JSON exception, which is turned into no
  // entry here.
  try {
    Entry entry;
    entry.id = j.at("id").get<std::string>();
    const std::string kind = j.at("kind").get<std::string>();
    const Json& body = j.at("body");
    if (kind == "handle-read") {
      entry.body = read_of(body);
    } else if (kind == "reader-write") {
      entry.body = write_of(body);
    } else if (kind == "job-done") {
      entry.body =
          JobDone{body.at("job").get<std::int64_t>(), body.at("handle").get<std::int64_t>(),
                  body.at("time").get<std::string>(), optional_of(body.at("backup"))};
    } else {
      return std::nullopt;
    }
    return entry;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace velt::registry

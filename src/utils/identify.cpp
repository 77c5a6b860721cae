#include "utils/identify.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "utils/kv_r/frame.hpp"
#include "utils/utf8.hpp"

namespace velt {
namespace {

// Bytes below 0x80 taken as characters, in order; everything from 0x80 up is dropped.
std::string ascii_text(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (Byte b : bytes) {
    if (b < 0x80) text.push_back(static_cast<char>(b));
  }
  return text;
}

bool printable(char c) {
  return c >= 0x20 && c <= 0x7E;
}

constexpr std::string_view kModelWords[] = {"KV-L", "KV-R"};

// Where the first model word starts in `text`, or npos.
std::size_t model_word_at(std::string_view text) {
  std::size_t at = std::string_view::npos;
  for (const auto word : kModelWords) at = std::min(at, text.find(word));
  return at;
}

// The identification text of the reply bytes after the header: from the first model word on,
// up to the first byte that is not a printable ASCII character, so noise around the text
// (an echoed request, bytes after it) is not shown. A model word that only appears once the
// bytes from 0x80 up are dropped is taken from there, printable characters only; so is the
// whole text when there is no model word at all.
std::string identification_text(ByteView bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const std::size_t at = model_word_at(raw); at != std::string_view::npos) {
    const auto end =
        std::find_if_not(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.end(), printable);
    return std::string(raw.begin() + static_cast<std::ptrdiff_t>(at), end);
  }
  const std::string ascii = ascii_text(bytes);
  std::string_view from(ascii);
  if (const std::size_t at = model_word_at(from); at != std::string_view::npos) {
    from.remove_prefix(at);
  }
  std::string text;
  std::copy_if(from.begin(), from.end(), std::back_inserter(text), printable);
  return text;
}

}  // namespace

namespace {

// The identification exchange with its port error handed back (and traced).
Result<std::optional<std::string>, TransportError> identify_exchange(Link& link,
                                                                     std::ostream& trace) {
  auto reply = link.transact(KVL_IDENTIFY);
  if (!reply) {
    trace << transport_error_line(reply.error()) << "\n";
    return fail(reply.error());
  }
  const Bytes& bytes = reply.value();
  // Bytes 0 to 3 are the device's own; the text starts at offset 4.
  if (bytes.size() <= 4) return std::optional<std::string>{};
  std::string text = identification_text(ByteView(bytes).subspan(4));
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(text)};
}

}  // namespace

std::optional<std::string> identify(Link& link, std::ostream& trace) {
  auto text = identify_exchange(link, trace);
  if (!text) return std::nullopt;
  return std::move(text.value());
}

bool is_connected(Link& link, std::ostream& trace) {
  return identify(link, trace).has_value();
}

std::optional<DeviceKind> classify(const std::optional<std::string>& identification) {
  if (!identification) return std::nullopt;
  if (identification->find("KV-L") != std::string::npos) return DeviceKind::KvL;
  if (identification->find("KV-R") != std::string::npos) return DeviceKind::KvR;
  return std::nullopt;
}

std::string text_record_text(ByteView record) {
  const auto filler = std::find(record.begin(), record.end(), Byte{0xFF});
  return utf8_or_replacement(record.first(static_cast<std::size_t>(filler - record.begin())));
}

std::optional<std::string> read_text(Link& link, std::ostream& trace) {
  trace << "getting text\n";
  Bytes record;
  for (int ask = 0; ask < 2; ++ask) {
    // A second request starts on a quiet line: the link lets the rest of a late or cut reply
    // arrive and drops it first.
    auto reply = link.transact(KVL_READ_TEXT, kTextRecordSize);
    if (!reply) {
      trace << transport_error_line(reply.error()) << "\n";
      trace << "error getting text\n";
      return std::nullopt;
    }
    record = std::move(reply.value());
    trace << "tag response: " << decimal_list(record) << "\n";
    if (record.size() == kTextRecordSize) break;
  }
  if (record.size() != kTextRecordSize) {
    // More than 64 bytes: something else was on the line; the record is taken from the first.
    trace << "error getting text: " << record.size() << " of " << kTextRecordSize << " bytes\n";
  }
  std::string text =
      text_record_text(ByteView(record).first(std::min(record.size(), kTextRecordSize)));
  trace << "result: " << text << "\n";
  return text;
}

std::string cell_status_text(const CellStatus& status) {
  std::string out = "[";
  for (std::size_t i = 0; i < status.size(); ++i) {
    if (i != 0) out += ", ";
    out += status[i] ? "true" : "false";
  }
  out += "]";
  return out;
}

Result<std::optional<bool>, TransportError> read_cell_status(
    Link& link, std::ostream& trace, std::size_t slot,
    const std::function<void(const Bytes&)>& seen) {
  const Byte payload[] = {static_cast<Byte>(slot)};
  for (int ask = 0; ask < 2; ++ask) {
    // The second ask starts on a quiet line; what the line drops meanwhile (the rest of the
    // first answer, a late copy) does not count against it.
    if (ask == 1) {
      if (auto quiet = link.await_quiet(); !quiet) return fail(quiet.error());
    }
    const std::size_t dropped = link.dropped_bytes();
    auto reply = kvr::reader_exchange(link, trace, kvr::CMD_CELL_STATUS, payload, 1);
    if (!reply) return fail(reply.error());
    if (seen) seen(reply.value());
    const auto flag = kvr::cell_status_flag(reply.value());
    if (flag && link.dropped_bytes() == dropped) return flag;
  }
  return std::optional<bool>{};
}

Result<SlotReading, TransportError> read_slots(Link& link, std::ostream& trace, CellStatus& status,
                                               const std::string& closing_label) {
  SlotReading reading{};
  for (std::size_t i = 0; i < status.size(); ++i) {
    auto flag = read_cell_status(link, trace, i, [&](const Bytes& bytes) {
      trace << "Cell " << i << " response: " << decimal_list(bytes) << "\n";
    });
    if (!flag) {
      trace << transport_error_line(flag.error()) << "\n";
      return fail(flag.error());
    }
    // A slot without a status answer that counts keeps its flag.
    reading[i] = flag.value();
    if (reading[i]) {
      status[i] = *reading[i];
      trace << "Cell " << i << " status: " << (status[i] ? "true" : "false") << "\n";
    }
  }
  trace << closing_label << "cell_status: " << cell_status_text(status) << "\n";
  return reading;
}

Status<TransportError> probe_cells(Link& link, std::ostream& trace, CellStatus& status,
                                   const std::string& closing_label) {
  auto reading = read_slots(link, trace, status, closing_label);
  if (!reading) return fail(reading.error());
  return Ok{};
}

void send_keep_alive(Link& link) {
  (void)link.transact(KVL_KEEPALIVE);
}

ScanResult startup_scan(Link& link, std::ostream& trace,
                        const std::vector<std::string>& extra_ports) {
  // Extra ports first, then the listed ones; a name offered twice is tried once.
  std::vector<std::string> candidates = extra_ports;
  if (auto listed = link.list_ports()) {
    for (auto& name : *listed) {
      if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) {
        candidates.push_back(std::move(name));
      }
    }
  }

  ScanResult result;
  for (const auto& name : candidates) {
    if (!link.open_port(name)) continue;
    // The port stays in the slot even when nothing answers on it.
    if (!is_connected(link, trace)) continue;
    result.selected_port = name;
    result.connected = true;
    auto identification = identify_exchange(link, trace);
    // A port error after the device has answered ends the start-up; it is in the trace.
    if (!identification) return result;
    result.identification = std::move(identification.value());
    break;
  }
  if (!result.connected) return result;

  result.kind = classify(result.identification);
  if (result.kind == DeviceKind::KvL) {
    link.set_reply_delay("KV-L");
  } else if (result.kind == DeviceKind::KvR) {
    link.set_reply_delay("KV-R");
    trace << "KV-R detected, checking cells...\n";
    if (!probe_cells(link, trace, result.cell_status, "Initial ")) return result;
  }
  result.device_text = read_text(link, trace);
  return result;
}

}  // namespace velt

#include "utils/identify.hpp"

#include <algorithm>

#include "utils/kv_r/frame.hpp"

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

// The diagnostic form of a port failure in the trace.
std::string describe(const TransportError& error) {
  return "TransportError { message: \"" + error.message + "\" }";
}

}  // namespace

std::optional<std::string> identify(Link& link, std::ostream& trace) {
  auto reply = link.transact(KVL_IDENTIFY);
  if (!reply) {
    trace << describe(reply.error()) << "\n";
    return std::nullopt;
  }
  const Bytes& bytes = reply.value();
  // Bytes 0 to 3 are the device's own; the text starts at offset 4.
  if (bytes.size() <= 4) return std::nullopt;
  std::string text = ascii_text(ByteView(bytes).subspan(4));
  if (text.empty()) return std::nullopt;
  return text;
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

std::optional<std::string> read_text(Link& link, std::ostream& trace) {
  trace << "getting text\n";
  auto reply = link.transact(KVL_READ_TEXT, kTextRecordSize);
  if (!reply) {
    trace << "error getting text\n";
    return std::nullopt;
  }
  trace << "tag response: " << decimal_list(reply.value()) << "\n";
  std::string text = ascii_text(reply.value());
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

void probe_cells(Link& link, std::ostream& trace, CellStatus& status,
                 const std::string& closing_label) {
  for (std::size_t i = 0; i < status.size(); ++i) {
    const Byte slot[] = {static_cast<Byte>(i)};
    auto reply = kvr::reader_request(link, trace, kvr::CMD_CELL_STATUS, slot);
    // A port error leaves this slot's flag as it was.
    if (!reply) continue;
    const Bytes& bytes = reply.value();
    trace << "Cell " << i << " response: " << decimal_list(bytes) << "\n";
    if (bytes.size() > 4) {
      status[i] = bytes[4] != 0;
      trace << "Cell " << i << " status: " << (status[i] ? "true" : "false") << "\n";
    }
  }
  trace << closing_label << "cell_status: " << cell_status_text(status) << "\n";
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
    result.identification = identify(link, trace);
    result.connected = true;
    break;
  }
  if (!result.connected) return result;

  result.kind = classify(result.identification);
  if (result.kind == DeviceKind::KvL) {
    link.set_reply_delay("KV-L");
  } else if (result.kind == DeviceKind::KvR) {
    link.set_reply_delay("KV-R");
    trace << "KV-R detected, checking cells...\n";
    probe_cells(link, trace, result.cell_status, "Initial ");
  }
  result.device_text = read_text(link, trace);
  return result;
}

}  // namespace velt

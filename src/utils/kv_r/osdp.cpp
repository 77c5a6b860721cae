#include "utils/kv_r/osdp.hpp"

#include <algorithm>
#include <optional>

#include "utils/hex.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt::kvr {
namespace {

constexpr std::size_t kPortReplySize = 10;
constexpr std::size_t kSecurityReplySize = 6;

// The four fields from the two replies, or a reason why they cannot be taken.
Result<OsdpSettings, std::string> parse_settings(const Bytes& port, const Bytes& security) {
  if (port.size() < kPortReplySize || security.size() < kSecurityReplySize) {
    return fail(std::string("OSDP reply too short"));
  }
  const Byte baud = port[8];
  if (baud >= kBaudRates.size()) return fail(std::string("OSDP Baudrate parsing error"));
  return OsdpSettings{.baud_index = baud,
                      .device_address = port[9],
                      .secure_channel = security[4] == 1,
                      .aux_security_flag = security[5] == 1};
}

Byte flag(bool value) {
  return value ? 1 : 0;
}

}  // namespace

std::optional<std::uint8_t> baud_index(std::string_view text) {
  const auto* it = std::find_if(kBaudRates.begin(), kBaudRates.end(),
                                [&](const char* rate) { return text == rate; });
  if (it == kBaudRates.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - kBaudRates.begin());
}

std::optional<std::uint8_t> parse_address(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

Result<OsdpSettings, std::string> read_port_settings(Link& link, std::ostream& trace) {
  auto port = reader_request(link, trace, CMD_READ_PORT, {});
  if (!port) return fail(port.error().message);
  auto security = reader_request(link, trace, CMD_READ_SECURITY, {});
  if (!security) return fail(security.error().message);
  return parse_settings(port.value(), security.value());
}

Status<OsdpWriteError> write_port_settings(Link& link, std::ostream& trace,
                                           const OsdpSettings& settings, std::string_view key_text,
                                           bool khz125_on) {
  std::optional<Bytes> key;
  if (settings.secure_channel) {
    // Checked before anything is sent, so a bad key never leaves the reader half written.
    key = decode_hex(key_text);
    if (!key) return fail(OsdpWriteError{OsdpWriteError::Kind::InvalidKey, kOddKeyWarning});
  }
  std::optional<TransportError> first_error;
  auto send = [&](Byte command, ByteView payload) {
    auto reply = reader_request(link, trace, command, payload);
    if (!reply && !first_error) first_error = reply.error();
  };
  const Byte port[] = {settings.baud_index, settings.device_address};
  send(CMD_WRITE_PORT, port);
  const Byte security[] = {flag(settings.secure_channel), flag(settings.aux_security_flag), 0x00,
                           0x00};
  send(CMD_WRITE_SECURITY, security);
  if (key) {
    send(CMD_SET_KEY, *key);
  } else {
    send(CMD_RESET_KEY, {});
  }
  const Byte khz[] = {flag(khz125_on)};
  send(CMD_SET_125KHZ, khz);
  if (first_error) return fail(OsdpWriteError{OsdpWriteError::Kind::Port, first_error->message});
  return Ok{};
}

}  // namespace velt::kvr

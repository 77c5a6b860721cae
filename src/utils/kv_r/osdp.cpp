#include "utils/kv_r/osdp.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "utils/hex.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt::kvr {
namespace {

constexpr std::size_t kPortReplySize = 10;
constexpr std::size_t kSecurityReplySize = 6;

// Why the settings cannot be taken from the replies, as the operator reads it.
constexpr const char* kShortReplyText = "ответ о настройках OSDP слишком короткий";
constexpr const char* kUnknownBaudText = "считыватель сообщил неизвестную скорость";

// The four fields from the two replies, or a reason why they cannot be taken.
Result<OsdpSettings, std::string> parse_settings(const Bytes& port, const Bytes& security) {
  if (port.size() < kPortReplySize || security.size() < kSecurityReplySize) {
    return fail(std::string(kShortReplyText));
  }
  const Byte baud = port[8];
  if (baud >= kBaudRates.size()) return fail(std::string(kUnknownBaudText));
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

namespace {

// A port error by its own text; a noisy or flooded line by the operator's text for it.
std::string failure_reason(const TransportError& error) {
  return error.fault == LineFault::Port ? error.message : reader_failure_text(error);
}

}  // namespace

Result<OsdpSettings, std::string> read_port_settings(Link& link, std::ostream& trace) {
  auto port = reader_request(link, trace, CMD_READ_PORT, {});
  if (!port) return fail(failure_reason(port.error()));
  auto security = reader_request(link, trace, CMD_READ_SECURITY, {});
  if (!security) return fail(failure_reason(security.error()));
  return parse_settings(port.value(), security.value());
}

Status<OsdpWriteError> write_port_settings(Link& link, std::ostream& trace,
                                           const OsdpSettings& settings, std::string_view key_text,
                                           bool khz125_on) {
  std::optional<Bytes> key;
  if (settings.secure_channel) {
    // Checked before anything is sent, so a bad key never leaves the reader half written.
    if (key_text.empty()) {
      return fail(OsdpWriteError{OsdpWriteError::Kind::InvalidKey, kEmptyKeyWarning});
    }
    key = decode_hex(key_text);
    if (!key) return fail(OsdpWriteError{OsdpWriteError::Kind::InvalidKey, kOddKeyWarning});
  }
  // A port error ends the write: the port is gone and the steps after it could not reach
  // the reader. Silence is not an error here; the remaining steps are still sent.
  const Byte port[] = {settings.baud_index, settings.device_address};
  const Byte security[] = {flag(settings.secure_channel), flag(settings.aux_security_flag), 0x00,
                           0x00};
  const Byte khz[] = {flag(khz125_on)};
  const std::pair<Byte, ByteView> steps[] = {
      {CMD_WRITE_PORT, port},
      {CMD_WRITE_SECURITY, security},
      key ? std::pair<Byte, ByteView>{CMD_SET_KEY, *key}
          : std::pair<Byte, ByteView>{CMD_RESET_KEY, {}},
      {CMD_SET_125KHZ, khz},
  };
  for (const auto& [command, payload] : steps) {
    auto reply = reader_request(link, trace, command, payload);
    if (!reply) {
      const TransportError& error = reply.error();
      if (error.fault != LineFault::Port) {
        return fail(OsdpWriteError{OsdpWriteError::Kind::Line, reader_failure_text(error)});
      }
      return fail(OsdpWriteError{OsdpWriteError::Kind::Port, error.message});
    }
  }
  return Ok{};
}

}  // namespace velt::kvr

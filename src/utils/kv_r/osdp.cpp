#include "utils/kv_r/osdp.hpp"

#include <algorithm>
#include <optional>

#include "utils/kv_r/cells/cell.hpp"
#include "utils/kv_r/frame.hpp"
#include "utils/hex.hpp"
#include "utils/result.hpp"

namespace velt::kvr {
namespace {

constexpr std::size_t kMaxKeyDigits = 32;
constexpr std::size_t kPortReplySize = 10;
constexpr std::size_t kSecurityReplySize = 6;
constexpr const char* kOddKeyWarning = "Ключ должен содержать чётное число шестнадцатеричных цифр";

// Decimal 0–255 with an optional leading "+"; none for anything else.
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

void select_baudrate(App& app, const std::string& text) {
  const auto* it = std::find_if(kBaudRates.begin(), kBaudRates.end(),
                                [&](const char* rate) { return text == rate; });
  if (it != kBaudRates.end()) {
    app.osdp_settings.baud_index = static_cast<std::uint8_t>(it - kBaudRates.begin());
  }
}

void set_address(App& app, const std::string& text) {
  app.osdp_settings.device_address = parse_address(text).value_or(0);
}

void change_encryption_key(App& app, const std::string& text) {
  app.encryption_key_text = hex_filter(text, kMaxKeyDigits);
}

void read_osdp_settings(App& app, Effects& fx) {
  auto port = reader_request(fx.link, fx.trace, CMD_READ_PORT, {});
  if (!port) return;
  auto security = reader_request(fx.link, fx.trace, CMD_READ_SECURITY, {});
  if (!security) return;
  // A failed parse is dropped without a message; the settings stay as they were.
  auto settings = parse_settings(port.value(), security.value());
  if (settings) app.osdp_settings = settings.value();
}

void write_osdp_settings(App& app, Effects& fx) {
  const OsdpSettings& s = app.osdp_settings;
  std::optional<Bytes> key;
  if (s.secure_channel) {
    // Checked before anything is sent, so a bad key never leaves the reader half written.
    key = decode_hex(app.encryption_key_text);
    if (!key) {
      fx.dialogs.show_warning(kOddKeyWarning);
      return;
    }
  }
  // Replies and port errors are not examined; every step is sent.
  const Byte port[] = {s.baud_index, s.device_address};
  (void)reader_request(fx.link, fx.trace, CMD_WRITE_PORT, port);
  const Byte security[] = {flag(s.secure_channel), flag(s.aux_security_flag), 0x00, 0x00};
  (void)reader_request(fx.link, fx.trace, CMD_WRITE_SECURITY, security);
  if (key) {
    (void)reader_request(fx.link, fx.trace, CMD_SET_KEY, *key);
  } else {
    (void)reader_request(fx.link, fx.trace, CMD_RESET_KEY, {});
  }
  const Byte khz[] = {flag(app.khz125_on)};
  (void)reader_request(fx.link, fx.trace, CMD_SET_125KHZ, khz);
}

}  // namespace velt::kvr

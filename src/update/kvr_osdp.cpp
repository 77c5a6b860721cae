#include "update/kvr_osdp.hpp"

#include "utils/kv_r/cells/cell.hpp"

namespace velt::kvr {

void select_baudrate(App& app, const std::string& text) {
  if (const auto index = baud_index(text)) app.osdp_settings.baud_index = *index;
}

void set_address(App& app, const std::string& text) {
  app.osdp_settings.device_address = parse_address(text).value_or(0);
}

void change_encryption_key(App& app, const std::string& text) {
  app.encryption_key_text = hex_filter(text, kMaxKeyDigits);
}

void read_osdp_settings(App& app, Effects& fx) {
  auto settings = read_port_settings(fx.link, fx.trace);
  if (settings) app.osdp_settings = settings.value();
}

void write_osdp_settings(App& app, Effects& fx) {
  auto written = write_port_settings(fx.link, fx.trace, app.osdp_settings, app.encryption_key_text,
                                     app.khz125_on);
  // Port errors are not reported: the trace is their only record.
  if (!written && written.error().kind == OsdpWriteError::Kind::InvalidKey) {
    fx.dialogs.show_warning(written.error().message);
  }
}

}  // namespace velt::kvr

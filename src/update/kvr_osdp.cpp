#include "update/kvr_osdp.hpp"

#include "update/registry_records.hpp"

#include "utils/kv_r/cells/cell.hpp"
#include "utils/kv_r/frame.hpp"
#include "utils/port_error.hpp"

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
  if (!settings) {
    // Silence, a port error, a short reply or values out of range: the screen keeps showing
    // what it showed, and the operator learns that it is not what the reader holds.
    fx.dialogs.show_warning(kNoAnswerText);
    return;
  }
  app.osdp_settings = settings.value();
}

void write_osdp_settings(App& app, Effects& fx) {
  auto written = write_port_settings(fx.link, fx.trace, app.osdp_settings, app.encryption_key_text,
                                     app.khz125_on);
  if (!written) {
    // A port error is named by its own text, as the cell save names it.
    const auto& error = written.error();
    fx.dialogs.show_warning(error.kind == OsdpWriteError::Kind::Port
                                ? port_error_text(TransportError{error.message})
                                : error.message);
    return;
  }
  record_reader_write(app, fx, registry::ReaderWriteKind::OsdpWrite, {});
}

}  // namespace velt::kvr

#include "update/startup.hpp"

#include "utils/identify.hpp"
#include "utils/port_name.hpp"

namespace velt {

App build_app(Effects& fx, const StartupOptions& options) {
  // The link's own lines (stale bytes dropped, over-long replies) join the program's trace.
  fx.link.set_trace(fx.trace);
  App app;
  app.logo = options.logo;
  app.memory_image = initial_memory_image();

  // A port has one spelling in the window: the one the system's list gives (pts/3 for
  // /dev/pts/3), which the screen shows and backups record.
  std::vector<std::string> given;
  for (const std::string& port : options.extra_ports) given.push_back(canonical_port_name(port));
  ScanResult scan = startup_scan(fx.link, fx.trace, given);

  app.given_ports = std::move(given);
  app.ports = offered_ports(app.given_ports, fx.link.list_ports(), "Нет доступных портов");

  app.time_text = format_time(fx.local_time(), kClockPattern);
  app.cells.reserve(8);
  app.last_cell_index = 0;
  app.selected_cell.reset();
  app.option_lists = initial_option_lists();

  app.selected_port = scan.selected_port;
  if (app.selected_port) app.selected_port = canonical_port_name(*app.selected_port);
  app.device_name = scan.identification;
  app.device_kind = scan.kind;
  app.cell_status = scan.cell_status;
  app.device_text = scan.device_text;
  app.connected = scan.connected;
  app.keep_alive = false;
  app.khz125_on = false;
  app.kvl_tab = 2;
  app.admin_pin_text.clear();
  app.encryption_key_text.clear();
  app.osdp_settings = OsdpSettings{};
  app.backup_folder = options.backup_folder;
  if (fx.registry != nullptr) app.registry_waiting = fx.registry->waiting();
  return app;
}

}  // namespace velt

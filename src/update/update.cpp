#include "update/update.hpp"
#include "utils/overloaded.hpp"

#include <type_traits>

#include "update/kvl_backups.hpp"
#include "update/kvr_profiles.hpp"
#include "utils/identify.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

void choose_port(App& app, const std::string& port, Effects& fx) {
  app.selected_port = canonical_port_name(port);
  // What the registry said of the handle last read is not said of the one on this port.
  app.pending_revokes.clear();
  app.handle_unnamed = false;
  // A port that cannot be opened leaves the previous one in use; identification then runs
  // over that one.
  (void)fx.link.open_port(port);
  // Identification waits as long as at start-up; then the delay follows the family found.
  fx.link.set_reply_delay("");
  app.connected = is_connected(fx.link, fx.trace);
  app.device_name = identify(fx.link, fx.trace);
  app.device_kind = classify(app.device_name);
  if (app.device_kind == DeviceKind::KvL) {
    fx.link.set_reply_delay("KV-L");
    app.device_text = read_text(fx.link, fx.trace);
  } else if (app.device_kind == DeviceKind::KvR) {
    fx.link.set_reply_delay("KV-R");
    fx.trace << "KV-R detected, checking cells...\n";
    // A port error ends the probe; it is in the trace.
    (void)probe_cells(fx.link, fx.trace, app.cell_status);
  }
}

}  // namespace

void update_top(App& app, const Message& message, Effects& fx) {
  std::visit(
      Overloaded{
          [&](const msg::PingKeepAlive&) {
            if (!app.keep_alive) return;
            fx.trace << "успешно\n";
            send_keep_alive(fx.link);
          },
          [&](const msg::ToggleKeepAlive&) {
            const bool now = !app.keep_alive;
            fx.trace << "переключение режима сохранения соединения: " << (now ? "true" : "false")
                     << "\n";
            app.keep_alive = now;
          },
          [&](const msg::SerialChoice& m) { choose_port(app, m.port, fx); },
          [&](const msg::RefreshPorts&) {
            app.ports = offered_ports(app.given_ports, fx.link.list_ports(), "Порты не найдены");
          },
          [&](const msg::SetDevice& m) { app.device_kind = m.kind; },
          [&](const msg::KvR&) {},
          [&](const msg::KvL&) {},
          [&](const msg::ShowExchangeLog&) { fx.dialogs.show_exchange_log(); },
          [&](const msg::ShowBackups&) { kvl::show_backups(app, fx); },
          [&](const msg::ShowRegistry&) { fx.dialogs.show_registry(fx.registry); },
          [&](const msg::LoadRegistryProfile& m) {
            // The reader screen shows the loaded cells.
            if (kvr::load_all_cells_text(app, m.profile, fx)) app.device_kind = DeviceKind::KvR;
          },
      },
      message);
}

void update(App& app, const Message& message, Effects& fx) {
  if (app.device_kind == DeviceKind::KvL) {
    if (const auto* kvl = std::get_if<msg::KvL>(&message)) {
      update_kvl(app, kvl->message, fx);
      return;
    }
  } else if (const auto* kvr = std::get_if<msg::KvR>(&message)) {
    update_kvr(app, kvr->message, fx);
    return;
  }
  // Everything else, including a screen message of the other family, goes to the top-level
  // step, which acts only on its own variants.
  update_top(app, message, fx);
}

}  // namespace velt

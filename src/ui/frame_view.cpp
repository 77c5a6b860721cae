// The window frame: the connection header and the device area below it.
#include <algorithm>

#include "ui/view.hpp"
#include "utils/registry/recorder.hpp"

namespace velt::ui {
namespace {

constexpr const char* kPortPlaceholder = "Выбор COM";
constexpr const char* kDevicePlaceholder = "---";
constexpr const char* kRefreshLabel = "Обновить";
constexpr const char* kExchangeLogLabel = "Журнал обмена";
constexpr const char* kBackupsLabel = "Резервные копии";
constexpr const char* kRegistryLabel = "Реестр";
constexpr const char* kNoDevice = "No device detected";
constexpr const char* kStatusMark = "o";

constexpr float kFramePadding = 20;
constexpr float kHeaderSpacing = 20;
constexpr float kConnectionPadding = 10;
constexpr float kConnectionSpacing = 20;
constexpr float kPickWidth = 200;
constexpr float kIdentificationWidth = 200;
constexpr float kIdentificationSpacing = 20;
constexpr float kHeaderGap = 20;
constexpr float kMarkLineHeight = 1.3f;

// Newlines become spaces so that a multi-line device name stays on one line within the fixed-width
// name text of the header.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

Element status_mark(bool connected) {
  Text mark;
  mark.content = kStatusMark;
  // Green while connected, red otherwise.
  mark.color = connected ? kGreen : kRed;
  mark.line_height = kMarkLineHeight;
  return mark;
}

Element port_pick_list(const App& app) {
  PickList list;
  list.options = app.ports;
  // The selection may name a port that is not in the current list; the pick list allows a
  // selection outside its options.
  list.selected = app.selected_port;
  list.placeholder = kPortPlaceholder;
  list.width = Length::fixed(kPickWidth);
  list.on_select = [](const std::string& port) -> Message { return msg::SerialChoice{port}; };
  return list;
}

Element device_pick_list(const App& app) {
  PickList list;
  // The options are always the two kind texts, KV-L first; with no kind known nothing is selected
  // and the placeholder is shown.
  list.options = {device_kind_text(DeviceKind::KvL), device_kind_text(DeviceKind::KvR)};
  if (app.device_kind) list.selected = device_kind_text(*app.device_kind);
  list.placeholder = kDevicePlaceholder;
  list.width = Length::fixed(kPickWidth);
  list.on_select = [](const std::string& chosen) -> Message {
    // Only the KV-R text selects the reader; any other chosen text maps to KV-L.
    const bool reader = chosen == device_kind_text(DeviceKind::KvR);
    return msg::SetDevice{reader ? DeviceKind::KvR : DeviceKind::KvL};
  };
  return list;
}

Element header(const App& app) {
  Column picks;
  picks.children.push_back(port_pick_list(app));
  picks.children.push_back(device_pick_list(app));

  Row connection;
  connection.spacing = kConnectionSpacing;
  connection.padding = Padding::all(kConnectionPadding);
  connection.children.push_back(status_mark(app.connected));
  connection.children.push_back(std::move(picks));
  connection.children.push_back(button(kRefreshLabel, msg::RefreshPorts{}));
  connection.children.push_back(button(kExchangeLogLabel, msg::ShowExchangeLog{}));
  // The backups and the site registry, one above the other as the two pick lists are.
  Column records;
  records.children.push_back(button(kBackupsLabel, msg::ShowBackups{}));
  records.children.push_back(button(kRegistryLabel, msg::ShowRegistry{}));
  connection.children.push_back(std::move(records));

  Text name;
  name.content = one_line(app.device_name.value_or(""));
  name.width = Length::fixed(kIdentificationWidth);
  Column identification;
  identification.spacing = kIdentificationSpacing;
  identification.children.push_back(std::move(name));
  // The waiting line is added only for a positive count; at zero the identification column holds
  // just the name.
  if (app.registry_waiting > 0) {
    identification.children.push_back(text(registry::waiting_text(app.registry_waiting)));
  }

  Row row;
  row.spacing = kHeaderSpacing;
  row.children.push_back(std::move(connection));
  row.children.push_back(std::move(identification));
  return row;
}

Element device_area(const App& app) {
  // Without a device kind the area is a single text, which also covers the state before the
  // start-up scan has found a device.
  if (!app.device_kind) return text(kNoDevice);
  switch (*app.device_kind) {
    case DeviceKind::KvL:
      return kvl_screen(app);
    case DeviceKind::KvR:
      return kvr_screen(app);
  }
  // Reached only for a kind value outside the two enumerators, which falls back to the same text.
  return text(kNoDevice);
}

}  // namespace

// The whole window is derived from the state alone: a padded column of the header, a fixed gap,
// and the device area.
Element view(const App& app) {
  Column content;
  content.padding = Padding::all(kFramePadding);
  content.children.push_back(header(app));
  content.children.push_back(vspace(kHeaderGap));
  content.children.push_back(device_area(app));
  return content;
}

}  // namespace velt::ui

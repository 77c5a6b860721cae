// The KV-L screen: device text, keep-alive switch, transfer buttons, tab bar and the journal,
// users and settings tabs, all read from the memory image.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ui/view.hpp"
#include "utils/display_time.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/journal.hpp"
#include "utils/kv_l/settings.hpp"

namespace velt::ui {

namespace {

// Image bytes before the journal: settings and the user table.
constexpr std::size_t kJournalStart = 4096;

constexpr const char* kDataFromPrefix = "Данные: ";
constexpr const char* kDataFromFile = "Данные из файла";
constexpr const char* kAndFromFile = " и из файла";
constexpr const char* kAnotherDevice = "другое устройство";
constexpr const char* kBackupPrefix = "копия ";
constexpr const char* kOtherHandle = " — другая ручка";
constexpr const char* kReadTime = ", считаны ";
constexpr const char* kBackupTime = " от ";
// What the site registry says of the handle last read.
constexpr const char* kPendingRevokes = "Для этой ручки есть отзыв карт: ";
constexpr const char* kRevokeButton = "Отозвать карты";
constexpr const char* kUnnamedHint =
    "У ручки нет имени: задайте его на вкладке «Параметры» (текст ручки, «Сохранить»)";

constexpr std::uint8_t kSettingsTab = 0;
constexpr std::uint8_t kUsersTab = 1;
constexpr std::uint8_t kJournalTab = 2;

// Users tab: the number column takes three digits (rows 100-255), the UID field all 20 digits
// of a 10-byte UID.
constexpr float kRowNumberWidth = 40;
constexpr float kUidWidth = 240;
constexpr float kPinWidth = 120;

Message kvl_message(KvLMessage m) {
  return msg::KvL{std::move(m)};
}

Element fixed_text(std::string content, float width) {
  Text t{std::move(content)};
  t.width = Length::fixed(width);
  return t;
}

// A field that shows the stored value, with the same text as its placeholder.
TextInput value_input(std::string value, float width, TextToMessage on_input) {
  TextInput in;
  in.placeholder = value;
  in.value = std::move(value);
  in.width = Length::fixed(width);
  in.on_input = std::move(on_input);
  return in;
}

Element journal_tab(const App& app) {
  if (app.memory_image.size() <= kJournalStart) return text("Нет данных");

  // Each column is one multi-line text: one line per entry keeps the two columns aligned and
  // keeps the tree small for a journal of a couple of thousand entries.
  const auto entries = kvl::journal_entries(app.memory_image);
  std::string stamps;
  std::string descriptions;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      stamps += '\n';
      descriptions += '\n';
    }
    stamps += entries[i].timestamp;
    descriptions += entries[i].description;
  }
  std::vector<Element> dates;
  dates.push_back(text("Дата"));
  std::vector<Element> events;
  events.push_back(text("Событие"));
  if (!entries.empty()) {
    dates.push_back(text(std::move(stamps)));
    events.push_back(text(std::move(descriptions)));
  }

  std::vector<Element> table;
  table.push_back(column(std::move(dates)));
  table.push_back(column(std::move(events)));

  std::vector<Element> bar;
  bar.push_back(button("Экспорт CSV", kvl_message(kvl::ExportJournal{})));

  std::vector<Element> tab;
  tab.push_back(row(std::move(bar), 0));
  tab.push_back(scrollable(row(std::move(table), 30)));
  return column(std::move(tab));
}

// Rebuilt on every keystroke in a user field: one decode of the table, one pass, no copies
// beyond the two texts each field needs.
Element users_tab(const App& app) {
  std::vector<Element> buttons;
  buttons.push_back(button("Экспорт", kvl_message(kvl::ExportCards{})));
  buttons.push_back(button("Импорт", kvl_message(kvl::ImportCards{})));

  auto rows = kvl::user_rows(app.memory_image);
  std::vector<Element> table;
  table.reserve(rows.size() + 1);
  {
    std::vector<Element> header;
    header.reserve(3);
    header.push_back(fixed_text("№", kRowNumberWidth));
    header.push_back(fixed_text("UID", kUidWidth));
    header.push_back(fixed_text("PIN", kPinWidth));
    table.push_back(row(std::move(header), 20));
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<Element> cells;
    cells.reserve(3);
    cells.push_back(fixed_text(std::to_string(r + 1), kRowNumberWidth));
    cells.push_back(value_input(std::move(rows[r].uid), kUidWidth, [r](const std::string& typed) {
      return kvl_message(kvl::CardEdited{r, true, kvl::filter_uid_input(typed)});
    }));
    cells.push_back(value_input(std::move(rows[r].pin), kPinWidth, [r](const std::string& typed) {
      return kvl_message(kvl::CardEdited{r, false, kvl::filter_pin_input(typed)});
    }));
    Row user = row(std::move(cells), 20);
    user.align_y = Align::Center;  // the number beside the middle of its fields
    table.push_back(std::move(user));
  }

  std::vector<Element> tab;
  tab.push_back(row(std::move(buttons), 20));
  // The table takes the room left below the buttons, so the page fits the window and the
  // table's own scroll bar is the only one.
  tab.push_back(scrollable(column(std::move(table), 10), Length::fill()));
  return column(std::move(tab), 20);
}

// The choice list of setting i: its options, and the option at the position stored in image
// byte i. A stored position outside the list is shown as the raw number, which the list
// displays without offering it.
Element setting_group(const App& app, std::size_t i) {
  PickList list;
  if (i < app.option_lists.size()) list.options = app.option_lists[i];
  if (i < app.memory_image.size()) {
    const std::size_t stored = app.memory_image[i];
    list.selected = stored < list.options.size() ? list.options[stored] : std::to_string(stored);
  }
  list.on_select = [i](const std::string& chosen) {
    return kvl_message(kvl::SettingsUpdate{i, chosen});
  };

  std::vector<Element> group;
  group.push_back(text(kvl::kSettingLabels[i]));
  group.push_back(std::move(list));
  return column(std::move(group));
}

Element settings_tab(const App& app) {
  std::vector<Element> buttons;
  buttons.push_back(button("Импорт", kvl_message(kvl::ImportSettings{})));
  buttons.push_back(button("Экспорт", kvl_message(kvl::ExportSettings{})));

  std::vector<Element> groups;
  for (std::size_t i = 0; i < kvl::kSettingLabels.size(); ++i) {
    groups.push_back(setting_group(app, i));
  }

  TextInput pin = value_input(app.admin_pin_text, 120, [](const std::string& typed) {
    return kvl_message(kvl::AdminPasswdEdited{kvl::normalize_pin(typed)});
  });
  pin.padding = Padding::all(5);
  std::vector<Element> sync;
  sync.push_back(text(app.time_text));
  sync.push_back(button("Sync", kvl_message(kvl::TimeSync{})));
  std::vector<Element> admin;
  admin.push_back(text("PIN Администратора"));
  admin.push_back(std::move(pin));
  admin.push_back(row(std::move(sync), 20));

  std::vector<Element> choices;
  choices.push_back(column(std::move(groups), 10));
  choices.push_back(hspace(20));
  choices.push_back(column(std::move(admin), 10));

  std::vector<Element> device;
  device.push_back(value_input(app.device_text.value_or(""), 500, [](const std::string& typed) {
    return kvl_message(kvl::CustomDataChange{typed});
  }));
  device.push_back(button("Сохранить", kvl_message(kvl::SaveCustomData{})));

  std::vector<Element> right;
  right.push_back(row(std::move(choices), 20));
  right.push_back(vspace(30));
  right.push_back(row(std::move(device), 0));

  std::vector<Element> body;
  body.push_back(Image{app.logo, 200, 200});
  body.push_back(column(std::move(right)));

  std::vector<Element> tab;
  tab.push_back(row(std::move(buttons), 20));
  tab.push_back(vspace(20));
  tab.push_back(row(std::move(body), 0));
  return column(std::move(tab));
}

// "Склад (COM3)"; the device text on one line, the port alone when the text is empty.
std::string device_and_port(const ImageSource& source) {
  std::string name = source.device_text.value_or("");
  std::replace(name.begin(), name.end(), '\n', ' ');
  const std::string port = source.port.value_or("");
  if (name.empty()) return port.empty() ? kAnotherDevice : port;
  return port.empty() ? name : name + " (" + port + ")";
}

}  // namespace

std::optional<std::string> kvl_data_origin(const App& app) {
  if (!app.image_source) {
    if (app.image_from_file) return std::string(kDataFromFile);
    return std::nullopt;
  }
  // Whose data it is can be told without an exchange only by the text record the connected
  // handle answered with; otherwise (another handle with the same text, or one swapped on the
  // same cable since) only when the data was read says it.
  const ImageSource& source = *app.image_source;
  std::string line = kDataFromPrefix;
  if (source.backup_file) line += kBackupPrefix;
  line += device_and_port(source);
  const bool other_text = source.device_text && app.device_text && app.connected &&
                          *source.device_text != *app.device_text;
  if (other_text) {
    line += kOtherHandle;
  } else if (!source.read_at.empty()) {
    line += (source.backup_file ? kBackupTime : kReadTime) + display_time(source.read_at);
  }
  if (app.image_from_file) line += kAndFromFile;
  return line;
}

Element kvl_screen(const App& app) {
  std::string device_line = app.device_text.value_or("");
  std::replace(device_line.begin(), device_line.end(), '\n', ' ');

  Checkbox keep_alive;
  keep_alive.label = "Удержание соединения";
  keep_alive.checked = app.keep_alive;
  keep_alive.box_size = 20;
  keep_alive.spacing = 10;
  keep_alive.on_toggle = [](bool) -> Message { return msg::ToggleKeepAlive{}; };

  auto when_connected = [&](KvLMessage m) -> std::optional<Message> {
    if (!app.connected) return std::nullopt;
    return kvl_message(std::move(m));
  };
  std::vector<Element> transfer;
  transfer.push_back(button("Выгрузка v", when_connected(kvl::MemDump{})));
  transfer.push_back(button("Загрузка ^", when_connected(kvl::MemUpload{})));
  // Beside the upload, which would write it: whose data the tabs show, when that is not the
  // selected handle's.
  if (auto origin = kvl_data_origin(app)) transfer.push_back(text(std::move(*origin)));

  // The tab in use is drawn in the primary style, as the selected cell on the reader screen.
  const std::uint8_t shown_tab =
      app.kvl_tab == kSettingsTab || app.kvl_tab == kUsersTab ? app.kvl_tab : kJournalTab;
  auto tab_button = [&](const char* label, KvLMessage m, std::uint8_t tab) {
    Button b;
    b.label = label;
    b.on_press = kvl_message(std::move(m));
    b.primary = shown_tab == tab;
    return b;
  };
  std::vector<Element> tabs;
  tabs.push_back(tab_button("Журнал", kvl::JournalTab{}, kJournalTab));
  tabs.push_back(tab_button("Пользователи", kvl::CardsTab{}, kUsersTab));
  tabs.push_back(tab_button("Параметры", kvl::SettingsTab{}, kSettingsTab));

  // The registry's word on the handle just read: revoke jobs waiting for it, or no name yet.
  std::vector<Element> registry_lines;
  if (!app.pending_revokes.empty()) {
    std::string cards;
    for (const std::string& uid : app.pending_revokes) cards += (cards.empty() ? "" : ", ") + uid;
    std::vector<Element> revoke;
    revoke.push_back(text(kPendingRevokes + cards));
    revoke.push_back(button(kRevokeButton, when_connected(kvl::RevokeCards{})));
    Row revoke_row = row(std::move(revoke), 20);
    revoke_row.align_y = Align::Center;
    registry_lines.push_back(std::move(revoke_row));
  }
  if (app.handle_unnamed) registry_lines.push_back(text(kUnnamedHint));

  std::vector<Element> screen;
  screen.reserve(11);
  screen.push_back(fixed_text(std::move(device_line), 400));
  screen.push_back(vspace(20));
  screen.push_back(std::move(keep_alive));
  screen.push_back(vspace(20));
  Row transfer_row = row(std::move(transfer), 20);
  transfer_row.align_y = Align::Center;
  screen.push_back(std::move(transfer_row));
  if (!registry_lines.empty()) {
    screen.push_back(vspace(10));
    screen.push_back(column(std::move(registry_lines), 10));
  }
  screen.push_back(vspace(20));
  screen.push_back(container(row(std::move(tabs), 20), true, Length::fill()));
  screen.push_back(vspace(20));
  switch (shown_tab) {
    case kSettingsTab:
      screen.push_back(settings_tab(app));
      break;
    case kUsersTab:
      screen.push_back(users_tab(app));
      break;
    default:
      screen.push_back(journal_tab(app));
      break;
  }
  return column(std::move(screen));
}

}  // namespace velt::ui

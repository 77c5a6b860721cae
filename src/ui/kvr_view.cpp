// The KV-R screen: the OSDP port panel, and the cell panel with the cell strip, the editor of
// the selected cell and the cell-table buttons.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/view.hpp"
#include "utils/kv_r/cells/cell.hpp"
#include "utils/kv_r/osdp.hpp"

namespace velt::ui {

namespace {

// The strip always has this many buttons, however many cells exist; cell_status is read at every
// one of these slots.
constexpr std::size_t kCellSlots = 8;

// The Wiegand output rows, shown in their own section.
constexpr std::array<std::string_view, 8> kWiegandFields = {
    "right_parity", "invert_right_parity", "speed",       "invert_left_parity",
    "left_parity",  "start_byte_offset",   "invert_code", "output_length_bits"};

// Wraps a screen-level message in msg::KvR, so every control here emits the application's Message
// type.
Message kvr_message(KvRMessage m) {
  return msg::KvR{std::move(m)};
}

// A disabled control gets no message at all instead of one that is later ignored.
std::optional<Message> kvr_message_if(bool enabled, KvRMessage m) {
  if (!enabled) return std::nullopt;
  return kvr_message(std::move(m));
}

// Left column: reading and saving need a connection, the other controls show osdp_settings and
// send a message on change without altering state themselves.
Element osdp_panel(const App& app) {
  const OsdpSettings& osdp = app.osdp_settings;

  std::vector<Element> exchange;
  exchange.push_back(button("Считать", kvr_message_if(app.connected, kvr::ReadData{})));
  exchange.push_back(button("Сохранить", kvr_message_if(app.connected, kvr::SaveData{})));

  PickList baud;
  for (const char* rate : kvr::kBaudRates) baud.options.emplace_back(rate);
  // A stored index past the list leaves nothing selected; with 4 rates and index 7 the pick list
  // shows no rate.
  if (osdp.baud_index < baud.options.size()) baud.selected = baud.options[osdp.baud_index];
  baud.width = Length::fixed(150);
  baud.padding = Padding::all(5);
  baud.on_select = [](const std::string& chosen) {
    // The chosen rate goes out as its text, not as an index into kBaudRates.
    return kvr_message(kvr::BaudrateSelected{chosen});
  };

  TextInput address;
  // The address is shown as decimal text, and typing sends the raw text unparsed in AddrSet.
  address.value = std::to_string(osdp.device_address);
  address.placeholder = "0x--";
  address.width = Length::fixed(100);
  address.on_input = [](const std::string& typed) { return kvr_message(kvr::AddrSet{typed}); };

  Checkbox encryption;
  encryption.label = "Шифрование";
  encryption.checked = osdp.secure_channel;
  // The new checked state is ignored; ToggleEncryption carries none.
  encryption.on_toggle = [](bool) { return kvr_message(kvr::ToggleEncryption{}); };

  TextInput key;
  key.value = app.encryption_key_text;
  key.placeholder = "Введите ключ...";
  key.width = Length::fixed(300);
  // With the secure channel off the stored key text is still shown, but typing sends nothing.
  if (osdp.secure_channel) {
    key.on_input = [](const std::string& typed) {
      return kvr_message(kvr::EncryptionKeyChange{typed});
    };
  }

  Checkbox khz;
  khz.label = "125KHz";
  khz.checked = app.khz125_on;
  khz.on_toggle = [](bool) { return kvr_message(kvr::ToggleKHz{}); };

  std::vector<Element> panel;
  panel.push_back(text("Параметры"));
  panel.push_back(row(std::move(exchange), 20));
  panel.push_back(text("Скорость OSDP-порта"));
  panel.push_back(std::move(baud));
  panel.push_back(text("Адрес устройства"));
  panel.push_back(std::move(address));
  panel.push_back(std::move(encryption));
  panel.push_back(std::move(key));
  panel.push_back(std::move(khz));
  Column c = column(std::move(panel), 15);
  c.width = Length::fixed(300);
  return c;
}

// Eight entries whatever the length of the list: the slot's status mark over its button.
Element cell_strip(const App& app, std::optional<std::size_t> selected) {
  std::vector<Element> strip;
  strip.reserve(kCellSlots);
  for (std::size_t slot = 0; slot < kCellSlots; ++slot) {
    Text mark{"°"};
    // A true status gives a red mark, false a green one.
    mark.color = app.cell_status[slot] ? kRed : kGreen;

    Button b;
    // Labels are 1-based: slot 0 shows "1".
    b.label = std::to_string(slot + 1);
    b.padding = Padding::all(5);
    // Comparing the optional with a slot is true only when it holds that slot, so with no
    // selection no button is primary.
    b.primary = selected == slot;
    // Slots past the end of the list send nothing: with 3 cells, buttons 4 to 8 stay inert.
    b.on_press = kvr_message_if(slot < app.cells.size(), kvr::SetCell{slot});

    std::vector<Element> entry;
    entry.push_back(std::move(mark));
    entry.push_back(std::move(b));
    strip.push_back(column(std::move(entry)));
  }
  return row(std::move(strip), 5);
}

// The control of one editor row, by the descriptor's kind.
Element field_control(const kvr::FieldDescriptor& field, std::string value) {
  // The control takes one share of the row against the label's two, so it gets a third of the
  // width.
  const Length width = Length::portion(1);
  // Each lambda below keeps its own copy of the name, so the descriptor need not outlive the
  // element.
  std::string name = field.name;
  if (field.kind == "bool") {
    Checkbox box;
    // Only the exact text "true" ticks the box; any other value leaves it clear.
    box.checked = value == "true";
    box.width = width;
    box.on_toggle = [name = std::move(name)](bool on) {
      // Sends the same "true"/"false" text that the box is read from above.
      return kvr_message(kvr::UpdateField{name, on ? "true" : "false"});
    };
    return box;
  }
  if (field.kind == "select") {
    PickList list;
    // A descriptor without options gives an empty list.
    list.options = field.options.value_or(std::vector<std::string>{});
    list.selected = std::move(value);
    list.width = width;
    list.on_select = [name = std::move(name)](const std::string& chosen) {
      return kvr_message(kvr::UpdateField{name, chosen});
    };
    return list;
  }
  // These three kinds share free text input, and nothing here checks what is typed.
  if (field.kind == "text" || field.kind == "number" || field.kind == "bytes") {
    TextInput input;
    input.value = std::move(value);
    input.width = width;
    input.on_input = [name = std::move(name)](const std::string& typed) {
      return kvr_message(kvr::UpdateField{name, typed});
    };
    return input;
  }
  // Any other kind shows this text, which sends no message.
  Text unsupported{"Unsupported field type"};
  unsupported.width = width;
  return unsupported;
}

// The value shown comes from field_value looked up by the field's name in the cell.
Element field_row(const kvr::WriteCellData& cell, const kvr::FieldDescriptor& field) {
  Text label{field.label};
  label.width = Length::portion(2);
  std::vector<Element> parts;
  parts.push_back(std::move(label));
  parts.push_back(field_control(field, kvr::field_value(cell, field.name)));
  Row r = row(std::move(parts), 10);
  r.width = Length::fill();
  return r;
}

// Linear search of the eight Wiegand names.
bool is_wiegand_field(const std::string& name) {
  for (auto w : kWiegandFields) {
    if (name == w) return true;
  }
  return false;
}

// Requires selected, if set, to be a valid index into app.cells; cell_panel clears it otherwise.
Element cell_editor(const App& app, std::optional<std::size_t> selected) {
  if (!selected) return text("Выберите ячейку для редактирования");
  const std::size_t position = *selected;
  const kvr::WriteCellData& cell = app.cells[position];

  std::vector<Element> profile;
  profile.push_back(button("Импорт профиля", kvr_message(kvr::ImportCell{position})));
  profile.push_back(button("Экспорт профиля", kvr_message(kvr::ExportCell{position})));

  std::vector<Element> name_row;
  std::vector<Element> identifier;
  identifier.push_back(text("Настройки идентификатора"));
  std::vector<Element> wiegand;
  wiegand.push_back(text("Настройки Wiegand"));
  // Fields keep their descriptor order within each of the three groups; a "name" field goes to the
  // top.
  for (const auto& field : kvr::field_descriptors(cell, position)) {
    // The cell number and the end flag follow from the list itself; they are not edited here.
    if (field.name == "cell_number" || field.name == "end_valid_cells") continue;
    if (field.name == "name") {
      name_row.push_back(field_row(cell, field));
    } else if (is_wiegand_field(field.name)) {
      wiegand.push_back(field_row(cell, field));
    } else {
      identifier.push_back(field_row(cell, field));
    }
  }

  std::vector<Element> editor;
  editor.push_back(row(std::move(profile), 10));
  editor.push_back(vspace(10));
  editor.push_back(vspace(10));
  for (auto& e : name_row) editor.push_back(std::move(e));
  editor.push_back(vspace(10));
  editor.push_back(column(std::move(identifier), 5));
  editor.push_back(vspace(10));
  editor.push_back(column(std::move(wiegand), 5));
  editor.push_back(vspace(10));
  return column(std::move(editor));
}

// Right column: table buttons and the cell strip on top, the selected cell's editor below, then
// the reader and file buttons.
Element cell_panel(const App& app) {
  // A selection outside the list is treated as none.
  std::optional<std::size_t> selected = app.selected_cell;
  // With 3 cells and selected_cell 5, the selection is dropped: no strip button is primary and the
  // editor shows its prompt.
  if (selected && *selected >= app.cells.size()) selected.reset();
  const bool has_cells = !app.cells.empty();

  std::vector<Element> add_remove;
  add_remove.push_back(button("Добавить ячейку", kvr_message(kvr::AddCell{})));
  // Removal is offered only when the stored selection equals last_cell_index; with no selection
  // the value compared is kCellSlots.
  add_remove.push_back(
      button("Удалить ячейку",
             kvr_message_if(app.selected_cell.value_or(kCellSlots) == app.last_cell_index,
                            kvr::RemoveCell{})));

  std::vector<Element> table_buttons;
  table_buttons.push_back(vspace(14));
  table_buttons.push_back(row(std::move(add_remove), 10));
  // Clearing the configuration needs at least one cell.
  table_buttons.push_back(
      button("Очистить конфигурацию", kvr_message_if(has_cells, kvr::DeleteAllCells{})));

  std::vector<Element> top;
  top.push_back(column(std::move(table_buttons), 10));
  top.push_back(cell_strip(app, selected));

  std::vector<Element> reader;
  reader.push_back(button("Очистка ячеек", kvr_message(kvr::ClearCells{})));
  // Saving to the device needs both a connection and at least one cell; clearing is always
  // offered.
  reader.push_back(
      button("Сохранение ячеек", kvr_message_if(app.connected && has_cells, kvr::SaveCells{})));

  std::vector<Element> files;
  files.push_back(button("Импорт всех ячеек", kvr_message(kvr::ImportAllCells{})));
  // Importing is always offered, exporting only when there are cells.
  files.push_back(button("Экспорт всех ячеек", kvr_message_if(has_cells, kvr::ExportAllCells{})));

  std::vector<Element> panel;
  panel.push_back(text("Ячейки"));
  panel.push_back(row(std::move(top), 10));
  panel.push_back(scrollable(cell_editor(app, selected)));
  panel.push_back(row(std::move(reader), 10));
  panel.push_back(row(std::move(files), 10));
  panel.push_back(button("TEST", kvr_message(kvr::Test{})));
  return column(std::move(panel), 15);
}

}  // namespace

// The OSDP panel on the left, 30 units of space, then the cell panel.
Element kvr_screen(const App& app) {
  std::vector<Element> screen;
  screen.push_back(osdp_panel(app));
  screen.push_back(hspace(30));
  screen.push_back(cell_panel(app));
  return row(std::move(screen), 20);
}

}  // namespace velt::ui

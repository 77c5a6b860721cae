// The KV-R screen as a widget tree: the OSDP panel, the enabling rules of the cell panel, the
// cell strip and the rows the editor builds for each identifier type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/view.hpp"
#include "update/app.hpp"
#include "update/kvr_osdp.hpp"
#include "utils/kv_r/cells/cell.hpp"

namespace velt::ui {
namespace {

using kvr::IdentifierType;
using Kind = IdentifierType::Kind;

// Wraps a KV-R message in the top-level Message type, so expectations compare equal to what the
// widgets emit when pressed, toggled or typed into.
Message kvr_msg(KvRMessage m) {
  return msg::KvR{std::move(m)};
}

// Builds a blank cell at `position` with the `specific` alternative that matches `kind`: 125 kHz,
// MIFARE Classic and DESFire get their own data, and every other kind (None, ISO 15693, BLE here)
// gets OtherData.
kvr::WriteCellData cell_of(Kind kind, std::size_t position) {
  kvr::WriteCellData cell;
  cell.cell_number = static_cast<std::uint8_t>(position);
  cell.identifier_type.kind = kind;
  switch (kind) {
    case Kind::Khz125:
      cell.specific = kvr::Khz125Data{};
      break;
    case Kind::MifareClassic:
      cell.specific = kvr::MifareClassicData{};
      break;
    case Kind::MifareDesfire:
      cell.specific = kvr::MifareDesfireData{};
      break;
    default:
      cell.specific = kvr::OtherData{};
      break;
  }
  return cell;
}

// Builds a KV-R app holding `cell_count` cells of kind None, with only the last one flagged as the
// end of the valid cells. For 3 cells, last_cell_index is 2; an empty list also gives 0.
// `selected` is stored as given, even past the end, which the prompt test relies on.
App kvr_app(std::size_t cell_count, std::optional<std::size_t> selected, bool connected = true) {
  App app;
  app.device_kind = DeviceKind::KvR;
  app.connected = connected;
  for (std::size_t i = 0; i < cell_count; ++i) {
    app.cells.push_back(cell_of(Kind::None, i));
    app.cells.back().end_valid_cells = i + 1 == cell_count;
  }
  app.last_cell_index = cell_count == 0 ? 0 : cell_count - 1;
  app.selected_cell = selected;
  return app;
}

// The editor row whose label is `label`: label text, then the control.
const Row* labelled_row(const Element& root, const std::string& label) {
  // `walk` visits the whole tree, so the `found` check keeps the first matching row rather than
  // the last one.
  const Row* found = nullptr;
  walk(root, [&](const Element& e) {
    auto* r = e.as<Row>();
    if (found || !r || r->children.size() != 2) return;
    if (auto* t = r->children[0].as<Text>(); t && t->content == label) found = r;
  });
  return found;
}

// The row labels of the editor section headed by `header`, in order.
std::vector<std::string> section_labels(const Element& root, const std::string& header) {
  // Every column whose first child is the header text contributes the labels of the rows after it.
  // A child that is not a row yields "?", so an unexpected element shows up as a mismatch instead
  // of being skipped.
  std::vector<std::string> labels;
  walk(root, [&](const Element& e) {
    auto* c = e.as<Column>();
    if (!c || c->children.empty()) return;
    auto* h = c->children.front().as<Text>();
    if (!h || h->content != header) return;
    for (std::size_t i = 1; i < c->children.size(); ++i) {
      auto* r = c->children[i].as<Row>();
      labels.push_back(r ? r->children.at(0).as<Text>()->content : "?");
    }
  });
  return labels;
}

// One slot of the cell strip: the colour of its mark and the button under it.
struct StripEntry {
  Color mark;
  const Button* button;
};

// Collects two-child columns made of a "°" mark above a button, in tree order. The mark must carry
// a colour, because `value()` throws on an empty optional.
std::vector<StripEntry> strip(const Element& root) {
  std::vector<StripEntry> entries;
  walk(root, [&](const Element& e) {
    auto* c = e.as<Column>();
    if (!c || c->children.size() != 2) return;
    auto* mark = c->children[0].as<Text>();
    auto* b = c->children[1].as<Button>();
    if (mark && b && mark->content == "°") entries.push_back({mark->color.value(), b});
  });
  return entries;
}

// baud_index 3 picks the fourth option, "57600", as the shown value. The address is shown in
// decimal ("26") under a "0x--" placeholder, and typing sends the raw text "1a" for the handler to
// interpret.
TEST(KvrScreen, OsdpPanelShowsTheStoredSettings) {
  App app = kvr_app(0, std::nullopt);
  app.osdp_settings.baud_index = 3;
  app.osdp_settings.device_address = 26;
  app.khz125_on = true;
  app.encryption_key_text = "00112233";
  const Element screen = kvr_screen(app);

  const PickList* baud = find_pick_list(screen, "57600");
  ASSERT_TRUE(baud);
  EXPECT_EQ(baud->options, (std::vector<std::string>{"9600", "19200", "38400", "57600", "115200"}));
  EXPECT_EQ(baud->selected, "57600");
  EXPECT_EQ(baud->width, Length::fixed(150));
  EXPECT_EQ(choose(*baud, "115200"), kvr_msg(kvr::BaudrateSelected{"115200"}));

  const TextInput* address = find_input(screen, "0x--");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->value, "26");
  EXPECT_EQ(address->width, Length::fixed(100));
  EXPECT_EQ(type_into(*address, "1a"), kvr_msg(kvr::AddrSet{"1a"}));

  const Checkbox* khz = find_checkbox(screen, "125KHz");
  ASSERT_TRUE(khz);
  EXPECT_TRUE(khz->checked);
  EXPECT_EQ(toggle(*khz), kvr_msg(kvr::ToggleKHz{}));
  // The encryption box follows the stored secure-channel flag, not whether a key text is present:
  // the key "00112233" is set here, yet the box is unchecked.
  const Checkbox* secure = find_checkbox(screen, "Шифрование");
  ASSERT_TRUE(secure);
  EXPECT_FALSE(secure->checked);
  EXPECT_EQ(toggle(*secure), kvr_msg(kvr::ToggleEncryption{}));
}

// After the handler has taken "1a", the field shows the stored address ("0"), not the typed text
// and not the earlier 26.
TEST(KvrScreen, AddressFieldShowsWhatTheHandlerStored) {
  App app = kvr_app(0, std::nullopt);
  app.osdp_settings.device_address = 26;
  kvr::set_address(app, "1a");
  const Element screen = kvr_screen(app);
  const TextInput* address = find_input(screen, "0x--");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->value, "0");
}

// The key field is shown with the same value and width in both states, but only emits a change
// when the secure channel is on. Typing into a field without a handler yields an empty result.
TEST(KvrScreen, KeyFieldAcceptsInputOnlyWithTheSecureChannelOn) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    App app = kvr_app(0, std::nullopt);
    app.osdp_settings.secure_channel = secure;
    app.encryption_key_text = "A1B2";
    const Element screen = kvr_screen(app);
    const TextInput* key = find_input(screen, "Введите ключ...");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->value, "A1B2");
    EXPECT_EQ(key->width, Length::fixed(300));
    EXPECT_EQ(find_checkbox(screen, "Шифрование")->checked, secure);
    if (secure) {
      EXPECT_EQ(type_into(*key, "A1B2C"), kvr_msg(kvr::EncryptionKeyChange{"A1B2C"}));
    } else {
      EXPECT_FALSE(type_into(*key, "A1B2C"));
    }
  }
}

// Each row lists the expected enabled state of five buttons, with read and save sharing one flag.
// Removing needs the last cell selected: selecting the second of three keeps it disabled. Clearing
// and saving need a non-empty list, export also needs a connection, and read/save need only a
// connection, even with an empty list.
TEST(KvrScreen, ButtonsFollowConnectionListAndSelection) {
  struct Case {
    const char* what;
    std::size_t cells;
    std::optional<std::size_t> selected;
    bool connected;
    bool remove, clear_all, save_cells, export_all, read_save;
  };
  const Case cases[] = {
      {"empty list", 0, std::nullopt, true, false, false, false, false, true},
      {"second of three selected", 3, 1, true, false, true, true, true, true},
      {"last of three selected", 3, 2, true, true, true, true, true, true},
      {"three, none selected", 3, std::nullopt, true, false, true, true, true, true},
      {"eight, none selected", 8, std::nullopt, true, false, true, true, true, true},
      {"not connected", 3, 2, false, true, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Element screen = kvr_screen(kvr_app(c.cells, c.selected, c.connected));
    // A button counts as enabled when it has a press message; a missing button fails the check and
    // counts as disabled.
    auto enabled = [&](const char* label) {
      const Button* b = find_button(screen, label);
      EXPECT_TRUE(b) << label;
      return b && b->on_press.has_value();
    };
    EXPECT_EQ(enabled("Удалить ячейку"), c.remove);
    EXPECT_EQ(enabled("Очистить конфигурацию"), c.clear_all);
    EXPECT_EQ(enabled("Сохранение ячеек"), c.save_cells);
    EXPECT_EQ(enabled("Экспорт всех ячеек"), c.export_all);
    EXPECT_EQ(enabled("Считать"), c.read_save);
    EXPECT_EQ(enabled("Сохранить"), c.read_save);
    // These four are enabled in every case of the table.
    for (const char* always : {"Добавить ячейку", "Очистка ячеек", "Импорт всех ячеек", "TEST"}) {
      EXPECT_TRUE(enabled(always)) << always;
    }
  }

  // Each enabled button sends its own message, which carries no cell index.
  const Element three = kvr_screen(kvr_app(3, 2));
  EXPECT_EQ(press(*find_button(three, "Удалить ячейку")), kvr_msg(kvr::RemoveCell{}));
  EXPECT_EQ(press(*find_button(three, "Сохранение ячеек")), kvr_msg(kvr::SaveCells{}));
  EXPECT_EQ(press(*find_button(three, "Очистить конфигурацию")), kvr_msg(kvr::DeleteAllCells{}));
  EXPECT_EQ(press(*find_button(three, "TEST")), kvr_msg(kvr::Test{}));
}

// The strip always has eight slots, labelled 1 to 8. Slot 5 is red because of cell_status[4], even
// with an empty list. Only the selected slot (index 1, when there are at least two cells) is
// primary, and slots past the end of the list send nothing.
TEST(KvrScreen, StripHasEightSlotsWhateverTheListLength) {
  for (std::size_t count : {0u, 3u, 8u}) {
    SCOPED_TRACE(count);
    App app = kvr_app(count, count > 1 ? std::optional<std::size_t>(1) : std::nullopt);
    app.cell_status[4] = true;  // slot 5 in use on the reader, even beyond the list
    const Element screen = kvr_screen(app);
    const auto entries = strip(screen);
    ASSERT_EQ(entries.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(entries[k].mark, k == 4 ? kRed : kGreen);
      EXPECT_EQ(entries[k].button->label, std::to_string(k + 1));
      EXPECT_EQ(entries[k].button->primary, count > 1 && k == 1);
      if (k < count) {
        EXPECT_EQ(press(*entries[k].button), kvr_msg(kvr::SetCell{k}));
      } else {
        EXPECT_FALSE(press(*entries[k].button));
      }
    }
  }
}

// A selection of 3 in a three-cell list is already past the end, and it behaves like 7 or no
// selection at all: the prompt is shown, there is no profile import button, and no slot is
// highlighted.
TEST(KvrScreen, EditorPromptsWithoutAUsableSelection) {
  for (std::optional<std::size_t> selected : {std::optional<std::size_t>{}, {3}, {7}}) {
    const Element screen = kvr_screen(kvr_app(3, selected));
    EXPECT_TRUE(find_text(screen, "Выберите ячейку для редактирования"));
    EXPECT_FALSE(find_button(screen, "Импорт профиля"));
    for (const auto& e : strip(screen)) EXPECT_FALSE(e.button->primary);
  }
}

// The identifier section's rows depend on the kind, and the Wiegand section has the same eight
// rows in the same order for every kind. Internal fields (the cell number, the end flag) and the
// fallback text for unknown field types never appear.
TEST(KvrScreen, EditorRowsFollowTheIdentifierType) {
  const std::vector<std::string> wiegand = {"Правая чётность",
                                            "Инверсия правой чётности",
                                            "Скорость передачи Wiegand",
                                            "Инверсия левой чётности",
                                            "Левая чётность",
                                            "С какого байта выдавать код",
                                            "Инверсия выдаваемого кода",
                                            "Длина выходного интерфейса (бит)"};
  struct Case {
    Kind kind;
    std::vector<std::string> identifier;
  };
  const Case cases[] = {
      {Kind::None, {"Тип идентификатора"}},
      {Kind::Khz125, {"Тип идентификатора", "EMM включен", "HID включен", "Indala включен"}},
      {Kind::MifareClassic,
       {"Тип идентификатора", "Proximity Check после авторизации", "Выдавать из защищённой области",
        "Нет Proximity для Plus X/EV1/EV2", "Отбрасывать код производителя", "Авторизация",
        "Номер блока", "Метод шифрования", "Ключ"}},
      {Kind::Iso15693, {"Тип идентификатора"}},
      {Kind::MifareDesfire,
       {"Тип идентификатора", "Proximity Check после авторизации", "Выдавать из защищённой области",
        "Нет Proximity", "Обрезать код производителя", "Авторизация", "AID карты (hex, 3 байта)",
        "FID", "Метод шифрования", "Ключ (hex)"}},
      {Kind::Ble, {"Тип идентификатора"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    App app = kvr_app(1, 0);
    // Replaces the None cell built by kvr_app, so the one selected cell has the kind under test.
    app.cells[0] = cell_of(c.kind, 0);
    const Element screen = kvr_screen(app);
    EXPECT_EQ(section_labels(screen, "Настройки идентификатора"), c.identifier);
    EXPECT_EQ(section_labels(screen, "Настройки Wiegand"), wiegand);
    EXPECT_TRUE(labelled_row(screen, "Имя ячейки"));
    EXPECT_FALSE(find_text(screen, "Номер ячейки"));
    EXPECT_FALSE(find_text(screen, "Флаг окончания валидных ячеек"));
    EXPECT_FALSE(find_text(screen, "Unsupported field type"));
  }
}

// Only the first cell is offered BLE. Cell 2 already holds BLE, and it still shows "BLE" as its
// selection although the option is not in its list. Cell 0, of kind None, shows "---".
TEST(KvrScreen, BleIsOfferedOnlyForTheFirstCell) {
  App app = kvr_app(3, 0);
  app.cells[2] = cell_of(Kind::Ble, 2);
  for (std::size_t position : {0u, 2u}) {
    SCOPED_TRACE(position);
    app.selected_cell = position;
    const Element screen = kvr_screen(app);
    const Row* type_row = labelled_row(screen, "Тип идентификатора");
    ASSERT_TRUE(type_row);
    const PickList* types = type_row->children[1].as<PickList>();
    ASSERT_TRUE(types);
    const bool offers_ble =
        std::find(types->options.begin(), types->options.end(), "BLE") != types->options.end();
    EXPECT_EQ(offers_ble, position == 0);
    EXPECT_EQ(types->selected, position == 0 ? "---" : "BLE");
    // The choice goes out as a generic field update keyed "identifier_type" and carrying the
    // option's display text.
    EXPECT_EQ(choose(*types, "MIFARE DESFire"),
              kvr_msg(kvr::UpdateField{"identifier_type", "MIFARE DESFire"}));
  }
}

// Editor rows for a DESFire cell at position 1, checking each control's layout, shown value and
// emitted update.
TEST(KvrScreen, EditorControlsShowValuesAndSendUpdates) {
  App app = kvr_app(2, 1);
  app.cells[1] = cell_of(Kind::MifareDesfire, 1);
  app.cells[1].left_parity = true;
  app.cells[1].name = "Вход";
  auto& desfire = std::get<kvr::MifareDesfireData>(app.cells[1].specific);
  desfire.aid = "A1B2C3";
  desfire.fid = 7;
  const Element screen = kvr_screen(app);

  // Import and export carry the selected cell's index, here 1.
  EXPECT_EQ(press(*find_button(screen, "Импорт профиля")), kvr_msg(kvr::ImportCell{1}));
  EXPECT_EQ(press(*find_button(screen, "Экспорт профиля")), kvr_msg(kvr::ExportCell{1}));

  // Returns a reference, so a missing row cannot be returned and the run aborts after the failed
  // expectation. Every row has the same layout: a label of portion 2, 10 of spacing, and the
  // control second.
  auto control = [&](const std::string& label) -> const Element& {
    const Row* r = labelled_row(screen, label);
    EXPECT_TRUE(r) << label;
    if (!r) std::abort();
    EXPECT_EQ(r->children[0].as<Text>()->width, Length::portion(2)) << label;
    EXPECT_EQ(r->spacing, 10) << label;
    return r->children[1];
  };

  const Checkbox* right = control("Правая чётность").as<Checkbox>();
  const Checkbox* left = control("Левая чётность").as<Checkbox>();
  ASSERT_TRUE(right && left);
  EXPECT_EQ(right->label, "");
  EXPECT_EQ(right->width, Length::portion(1));
  EXPECT_FALSE(right->checked);
  EXPECT_TRUE(left->checked);
  // A toggle sends the new state as text: unchecked right parity sends "true", checked left parity
  // sends "false".
  EXPECT_EQ(toggle(*right), kvr_msg(kvr::UpdateField{"right_parity", "true"}));
  EXPECT_EQ(toggle(*left), kvr_msg(kvr::UpdateField{"left_parity", "false"}));

  const PickList* length = control("Длина выходного интерфейса (бит)").as<PickList>();
  ASSERT_TRUE(length);
  EXPECT_EQ(length->selected, "0");  // a new cell's length is none of the offered ones
  EXPECT_EQ(std::find(length->options.begin(), length->options.end(), "0"), length->options.end());
  EXPECT_EQ(choose(*length, "26"), kvr_msg(kvr::UpdateField{"output_length_bits", "26"}));

  // Label, field name sent in the update, and the text shown for the stored value. FID 7 shows as
  // "7", and the start byte offset of a new cell shows "0".
  struct TextCase {
    const char* label;
    const char* name;
    const char* shown;
  };
  for (const TextCase& t :
       {TextCase{"Имя ячейки", "name", "Вход"},
        TextCase{"AID карты (hex, 3 байта)", "aid", "A1B2C3"}, TextCase{"FID", "fid", "7"},
        TextCase{"С какого байта выдавать код", "start_byte_offset", "0"}}) {
    SCOPED_TRACE(t.label);
    const TextInput* input = control(t.label).as<TextInput>();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->value, t.shown);
    EXPECT_EQ(input->placeholder, "");
    // Typing sends the field name with the raw text, unchecked here, so "x1" is accepted even for
    // FID.
    EXPECT_EQ(type_into(*input, "x1"), kvr_msg(kvr::UpdateField{t.name, "x1"}));
  }
}

}  // namespace
}  // namespace velt::ui

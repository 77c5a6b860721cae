// The KV-L screen as a widget tree: what is enabled, what each tab shows for a given image, and
// which message typing or choosing produces.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ui/view.hpp"
#include "update/app.hpp"

namespace velt::ui {
namespace {

// Wraps a KV-L message in `msg::KvL`, the form every control on this screen emits, so expectations
// match what `press`, `choose` and `type_into` return.
Message kvl(KvLMessage m) {
  return msg::KvL{std::move(m)};
}

// Gives a KV-L state showing `tab`, with the initial image and option lists; everything else, the
// connection included, keeps App's defaults.
App kvl_app(std::uint8_t tab) {
  App app;
  app.memory_image = initial_memory_image();
  app.option_lists = initial_option_lists();
  app.device_kind = DeviceKind::KvL;
  app.kvl_tab = tab;
  return app;
}

// These are the tab values the screen reads. Any other value shows the journal, as
// TabInUseIsMarkedLikeTheSelectedCell checks with 7.
constexpr std::uint8_t kSettings = 0, kUsers = 1, kJournal = 2;

// Collects inputs in walk order. The users-tab tests rely on that order being UID then PIN for
// each row, so field `2*row` is the UID and `2*row+1` its PIN.
std::vector<const TextInput*> inputs(const Element& root) {
  std::vector<const TextInput*> out;
  walk(root, [&](const Element& e) {
    if (auto* in = e.as<TextInput>()) out.push_back(in);
  });
  return out;
}

// Pick lists in walk order; the settings test expects list i to carry `option_lists[i]`.
std::vector<const PickList*> pick_lists(const Element& root) {
  std::vector<const PickList*> out;
  walk(root, [&](const Element& e) {
    if (auto* p = e.as<PickList>()) out.push_back(p);
  });
  return out;
}

// The column headed by `header` (the journal's "Дата" and "Событие").
const Column* column_headed(const Element& root, const std::string& header) {
  // Takes the first column in walk order whose first child is a text equal to `header`. The
  // `found` guard ignores every later match.
  const Column* found = nullptr;
  walk(root, [&](const Element& e) {
    auto* c = e.as<Column>();
    if (found || !c || c->children.empty()) return;
    if (auto* t = c->children.front().as<Text>(); t && t->content == header) found = c;
  });
  return found;
}

// Each child after the header is reduced to its first text and split on newlines, so a cell "a\nb"
// adds two lines. A missing column gives an empty vector.
std::vector<std::string> lines_below_header(const Element& root, const std::string& header) {
  const Column* c = column_headed(root, header);
  if (!c) return {};
  std::vector<std::string> lines;
  for (std::size_t i = 1; i < c->children.size(); ++i) {
    std::string all = texts(c->children[i]).front();
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    lines.push_back(all.substr(start));
  }
  return lines;
}

// Dump and upload emit only while connected; `press` on a disabled button returns an empty
// optional. The keep-alive box and the tab buttons emit in both states.
TEST(KvlScreen, TransferButtonsFollowConnectionOtherControlsAlwaysWork) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected);
    App app = kvl_app(kJournal);
    app.connected = connected;
    const Element screen = kvl_screen(app);

    const Button* dump = find_button(screen, "Выгрузка v");
    const Button* upload = find_button(screen, "Загрузка ^");
    ASSERT_TRUE(dump && upload);
    if (connected) {
      EXPECT_EQ(press(*dump), kvl(kvl::MemDump{}));
      EXPECT_EQ(press(*upload), kvl(kvl::MemUpload{}));
    } else {
      EXPECT_FALSE(press(*dump));
      EXPECT_FALSE(press(*upload));
    }

    const Checkbox* keep = find_checkbox(screen, "Удержание соединения");
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->box_size, 20);
    EXPECT_EQ(keep->spacing, 10);
    EXPECT_EQ(toggle(*keep), Message{msg::ToggleKeepAlive{}});

    EXPECT_EQ(press(*find_button(screen, "Журнал")), kvl(kvl::JournalTab{}));
    EXPECT_EQ(press(*find_button(screen, "Пользователи")), kvl(kvl::CardsTab{}));
    EXPECT_EQ(press(*find_button(screen, "Параметры")), kvl(kvl::SettingsTab{}));
  }
}

// The device text's newlines become spaces, as in the header, and the checkbox's state mirrors
// `keep_alive`.
TEST(KvlScreen, DeviceTextIsOneLineAndKeepAliveShowsTheFlag) {
  App app = kvl_app(kJournal);
  app.device_text = "Офис\n2 этаж\n";
  app.keep_alive = true;
  const Element screen = kvl_screen(app);
  const Text* line = find_text(screen, "Офис 2 этаж ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->width, Length::fixed(400));
  EXPECT_TRUE(find_checkbox(screen, "Удержание соединения")->checked);
}

// Once data was read, one line beside the transfer buttons says whose it is: another handle's
// when the connected one answered with another text record, otherwise when it was read, since
// a handle swapped on the same cable cannot be told without an exchange.
TEST(KvlScreen, SaysWhoseDataItShows) {
  // Each case gives the source recorded at the read, the text the connected handle reports,
  // whether a file was imported, and the single origin line expected, or none.
  struct Case {
    const char* what;
    std::optional<ImageSource> source;
    std::optional<std::string> connected_text;
    bool from_file;
    std::optional<std::string> line;
  };
  // `store` has no file name and is shown as a read. `kept` has one, which selects the backup
  // wording with the backup's own time.
  const ImageSource store{"COM3", "Склад", {}, "2025-03-21 14:05:09", std::nullopt};
  const ImageSource kept{"COM3", "Склад", {}, "2025-03-20 09:00:00", "Склад_COM3.bin"};
  // The read time is shown as day.month.year and hours:minutes, with seconds dropped: "2025-03-21
  // 14:05:09" becomes "21.03.2025 14:05".
  const std::string read = "Данные: Склад (COM3), считаны 21.03.2025 14:05";
  const std::vector<Case> cases = {
      {"start-up image", std::nullopt, "Склад", false, std::nullopt},
      {"read from the connected handle, or one swapped in with the same text", store, "Склад",
       false, read},
      {"another handle connected", store, "Офис", false, "Данные: Склад (COM3) — другая ручка"},
      {"the connected handle's text unknown", store, std::nullopt, false, read},
      {"a file imported before any dump", std::nullopt, "Склад", true, "Данные из файла"},
      {"a file imported over the handle's", store, "Склад", true, read + " и из файла"},
      {"another handle's, and a file", store, "Офис", true,
       "Данные: Склад (COM3) — другая ручка и из файла"},
      {"an opened backup", kept, "Склад", false, "Данные: копия Склад (COM3) от 20.03.2025 09:00"},
      {"a handle without text", ImageSource{"COM3", "", {}, "2025-03-21 14:05:09", {}}, "Офис",
       false, "Данные: COM3 — другая ручка"},
      {"text on two lines", ImageSource{"COM3", "Склад\n2", {}, "", {}}, "Склад\n2", false,
       "Данные: Склад 2 (COM3)"},
  };
  // The cases show which rules pick the line. A differing connected text means another handle,
  // while an unknown one counts as the same handle. An empty source text leaves only the port, and
  // an empty read time drops the "считаны" part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    App app = kvl_app(kJournal);
    app.connected = true;
    app.image_source = c.source;
    app.selected_port = "COM3";
    app.image_from_file = c.from_file;
    app.device_text = c.connected_text;
    // The line is checked both from `kvl_data_origin` and as drawn, so the screen shows what that
    // function returns.
    EXPECT_EQ(kvl_data_origin(app), c.line);
    const Element screen = kvl_screen(app);
    const std::vector<std::string> shown = texts(screen);
    // Every text starting with "Данные" must be the expected line. This proves the screen shows at
    // most one origin line, and none when the case expects none.
    for (const std::string& t : shown) {
      EXPECT_EQ(t.rfind("Данные", 0) == 0, c.line && t == *c.line) << t;
    }
    if (c.line) {
      EXPECT_NE(std::find(shown.begin(), shown.end(), *c.line), shown.end());
    }
  }
}

// The initial image has nothing past the user table, so the journal tab shows only "Нет данных",
// with no export button and no headers.
TEST(KvlScreen, JournalAppearsOnlyOnceTheImageHoldsMoreThanTheUserTable) {
  App app = kvl_app(kJournal);
  {
    const Element before = kvl_screen(app);
    EXPECT_TRUE(find_text(before, "Нет данных"));
    EXPECT_FALSE(find_button(before, "Экспорт CSV"));
    EXPECT_FALSE(find_text(before, "Дата"));
  }

  // Two records with an erased one between them, as a dump would bring.
  const Bytes user3 = {0x09, 0x05, 0x14, 0x21, 0x05, 0x03, 0x25, 0x01,
                       0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes power = {0x00, 0x30, 0x08, 0x22, 0x06, 0x03, 0x25, 0x00,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Appends three 16-byte records after the image: a user record, an all-0xFF erased one and a
  // power record.
  app.memory_image.insert(app.memory_image.end(), user3.begin(), user3.end());
  app.memory_image.insert(app.memory_image.end(), 16, 0xFF);
  app.memory_image.insert(app.memory_image.end(), power.begin(), power.end());

  const Element after = kvl_screen(app);
  EXPECT_FALSE(find_text(after, "Нет данных"));
  const Button* csv = find_button(after, "Экспорт CSV");
  ASSERT_TRUE(csv);
  EXPECT_EQ(press(*csv), kvl(kvl::ExportJournal{}));
  // The erased record yields no row, so two dates and two events remain. The second event's text
  // ends in a space, exactly as the screen draws it.
  EXPECT_EQ(lines_below_header(after, "Дата"),
            (std::vector<std::string>{"2025-03-21 14:05:09", "2025-03-22 08:30:00"}));
  EXPECT_EQ(lines_below_header(after, "Событие"),
            (std::vector<std::string>{"Пользователь 3", "Подача питания "}));
}

TEST(KvlScreen, JournalOfOnlyErasedRecordsShowsTheEmptyTable) {
  App app = kvl_app(kJournal);
  // Every byte the resize adds is 0xFF. The table is then drawn with headers and export but no
  // rows, unlike the "Нет данных" notice for an image with no journal at all.
  app.memory_image.resize(4096 + 64, 0xFF);
  const Element screen = kvl_screen(app);
  EXPECT_TRUE(find_button(screen, "Экспорт CSV"));
  EXPECT_TRUE(find_text(screen, "Дата"));
  EXPECT_TRUE(find_text(screen, "Событие"));
  EXPECT_TRUE(lines_below_header(screen, "Дата").empty());
}

TEST(KvlScreen, UsersTabShowsEveryRowWithItsStoredTexts) {
  App app = kvl_app(kUsers);
  // Slot 0: UID 04 A1 B2 C3, PIN 1 2 3 4. Slot 2: a PIN byte that is no digit.
  const Bytes slot0 = {0x04, 0xA1, 0xB2, 0xC3, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 1,    2,    3,    4,    0xFF, 0xFF};
  std::copy(slot0.begin(), slot0.end(), app.memory_image.begin() + 16);
  // The user table starts at byte 16 with 16 bytes per slot, and the PIN starts at byte 10 of a
  // slot, as slot 0 shows. So this sets slot 2's first PIN byte to 10.
  app.memory_image[16 + 2 * 16 + 10] = 10;

  const Element screen = kvl_screen(app);
  EXPECT_TRUE(find_button(screen, "Экспорт"));
  EXPECT_EQ(press(*find_button(screen, "Импорт")), kvl(kvl::ImportCards{}));
  EXPECT_TRUE(find_text(screen, "№") && find_text(screen, "UID") && find_text(screen, "PIN"));
  // Rows are numbered 1 to 255, so 255 rows appear and there is no row 256.
  EXPECT_TRUE(find_text(screen, "255"));
  EXPECT_FALSE(find_text(screen, "256"));

  const auto fields = inputs(screen);
  ASSERT_EQ(fields.size(), 2u * 255);
  struct Expect {
    std::size_t row;
    std::string uid, pin;
  };
  // Slot 0 shows lowercase hex "04a1b2c3" and digits "1234". An unused slot shows empty fields.
  // Slot 2, with its non-digit PIN byte, shows "-" in both fields.
  for (const Expect& e : {Expect{0, "04a1b2c3", "1234"}, Expect{1, "", ""}, Expect{2, "-", "-"},
                          Expect{254, "", ""}}) {
    SCOPED_TRACE(e.row);
    const TextInput& uid = *fields[2 * e.row];
    const TextInput& pin = *fields[2 * e.row + 1];
    EXPECT_EQ(uid.value, e.uid);
    // The placeholder repeats the stored text, so it stays visible once the field is emptied.
    EXPECT_EQ(uid.placeholder, e.uid);
    EXPECT_EQ(uid.width, Length::fixed(240));
    EXPECT_EQ(pin.value, e.pin);
    EXPECT_EQ(pin.placeholder, e.pin);
    EXPECT_EQ(pin.width, Length::fixed(120));
  }
}

// The number column takes three digits, and the table takes the room below the buttons rather
// than a fixed height, so the page fits the window at its start size.
TEST(KvlScreen, UsersTableHasRoomForThreeDigitRowsAndFillsTheTab) {
  // Every number cell, the header "№" included, is 40 wide. Exactly one scrollable area exists,
  // and it fills the height.
  const Element screen = kvl_screen(kvl_app(kUsers));
  for (const char* number : {"№", "1", "254", "255"}) {
    SCOPED_TRACE(number);
    const Text* t = find_text(screen, number);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, Length::fixed(40));
  }
  std::vector<const Scrollable*> areas;
  walk(screen, [&](const Element& e) {
    if (auto* s = e.as<Scrollable>()) areas.push_back(s);
  });
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas.front()->height, Length::fill());
}

TEST(KvlScreen, TabInUseIsMarkedLikeTheSelectedCell) {
  struct Case {
    std::uint8_t tab;
    const char* marked;
  };
  // A tab value outside the three shows the journal, so the journal is marked.
  for (const Case c : {Case{kSettings, "Параметры"}, Case{kUsers, "Пользователи"},
                       Case{kJournal, "Журнал"}, Case{7, "Журнал"}}) {
    SCOPED_TRACE(c.marked);
    const Element screen = kvl_screen(kvl_app(c.tab));
    for (const char* label : {"Журнал", "Пользователи", "Параметры"}) {
      const Button* b = find_button(screen, label);
      ASSERT_TRUE(b);
      // Only the button of the tab in use is primary.
      EXPECT_EQ(b->primary, std::string(label) == c.marked) << label;
    }
    // The other buttons of the screen keep the secondary style.
    EXPECT_FALSE(find_button(screen, "Выгрузка v")->primary);
  }
}

TEST(KvlScreen, UserFieldsFilterTypingBeforeSendingIt) {
  App app = kvl_app(kUsers);
  const Bytes uid = {0x04, 0xA1, 0xB2, 0xC3};
  // Writes a UID into slot 5 (byte 16 + 5*16) so the first case types over a stored value.
  std::copy(uid.begin(), uid.end(), app.memory_image.begin() + 16 + 5 * 16);
  const Element screen = kvl_screen(app);
  const auto fields = inputs(screen);
  ASSERT_EQ(fields.size(), 2u * 255);

  struct Case {
    const char* what;
    bool is_uid;
    std::string typed;
    std::string sent;
  };
  // UID typing keeps hex digits only, upper-cases them and stops at 20. PIN typing keeps decimal
  // digits only and stops at 6. The first case still emits, even though the result equals the
  // stored UID.
  const Case cases[] = {
      {"g dropped, slot unchanged", true, "04a1b2c3g", "04A1B2C3"},
      {"21st digit dropped", true, "0123456789abcdef01234", "0123456789ABCDEF0123"},
      {"separators dropped", true, "de:ad be-ef", "DEADBEEF"},
      {"cleared", true, "", ""},
      {"letters skipped in PIN", false, "1a2b3", "123"},
      {"seventh digit dropped", false, "1234567", "123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TextInput& field = *fields[2 * 5 + (c.is_uid ? 0 : 1)];
    // The message carries slot 5, which field was typed in and the filtered text; clearing a field
    // sends an empty string.
    EXPECT_EQ(type_into(field, c.typed), kvl(kvl::CardEdited{5, c.is_uid, c.sent}));
  }
}

TEST(KvlScreen, SettingsTabShowsStoredChoicesAndSendsEdits) {
  App app = kvl_app(kSettings);
  const Element fresh = kvl_screen(app);

  // Import before export here, the reverse of the users tab.
  std::vector<std::string> buttons;
  // Button labels in walk order, to check that "Импорт" comes before "Экспорт" on this tab.
  walk(fresh, [&](const Element& e) {
    if (auto* b = e.as<Button>()) buttons.push_back(b->label);
  });
  const auto import_at = std::find(buttons.begin(), buttons.end(), "Импорт");
  const auto export_at = std::find(buttons.begin(), buttons.end(), "Экспорт");
  ASSERT_TRUE(import_at != buttons.end() && export_at != buttons.end());
  EXPECT_LT(import_at, export_at);
  EXPECT_EQ(press(*find_button(fresh, "Импорт")), kvl(kvl::ImportSettings{}));
  EXPECT_EQ(press(*find_button(fresh, "Экспорт")), kvl(kvl::ExportSettings{}));

  for (const char* label :
       {"Режим работы", "Формат кодонаборной панели", "Формат считывателя", "Режим доступа"}) {
    EXPECT_TRUE(find_text(fresh, label)) << label;
  }
  auto lists = pick_lists(fresh);
  ASSERT_EQ(lists.size(), 4u);
  // On the initial image, each list offers its option list and shows that list's first entry.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lists[i]->options, app.option_lists[i]);
    EXPECT_EQ(lists[i]->selected, app.option_lists[i].front());
  }
  EXPECT_EQ(choose(*lists[2], "Wiegand34"), kvl(kvl::SettingsUpdate{2, "Wiegand34"}));

  const auto fresh_inputs = inputs(fresh);
  ASSERT_EQ(fresh_inputs.size(), 2u);
  EXPECT_EQ(fresh_inputs[0]->value, "");
  EXPECT_EQ(fresh_inputs[0]->width, Length::fixed(120));

  // A stored value outside its list, an edited PIN and a device text.
  app.memory_image[1] = 3;
  // The stored value 3 shows "OFF" in list 1. For 0xFF in list 2, the number "255" is shown while
  // the options stay unchanged.
  app.memory_image[2] = 0xFF;
  app.admin_pin_text = "255255255255255255";
  app.device_text = "Склад";
  app.time_text = "14:05:09 21.03.2025";
  const Element edited = kvl_screen(app);
  lists = pick_lists(edited);
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[1]->selected, "OFF");
  EXPECT_EQ(lists[2]->selected, "255");
  EXPECT_EQ(lists[2]->options, app.option_lists[2]);
  EXPECT_TRUE(find_text(edited, "14:05:09 21.03.2025"));
  EXPECT_EQ(press(*find_button(edited, "Sync")), kvl(kvl::TimeSync{}));
  EXPECT_EQ(press(*find_button(edited, "Сохранить")), kvl(kvl::SaveCustomData{}));

  const TextInput* pin = find_input(edited, "255255255255255255");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->value, "255255255255255255");
  // The admin PIN keeps digits only and is cut to six, then padded with zeros to six. So "12a"
  // sends "120000" and "12345678" sends "123456".
  EXPECT_EQ(type_into(*pin, "12a"), kvl(kvl::AdminPasswdEdited{"120000"}));
  EXPECT_EQ(type_into(*pin, "12345678"), kvl(kvl::AdminPasswdEdited{"123456"}));

  const TextInput* device = find_input(edited, "Склад");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->value, "Склад");
  EXPECT_EQ(device->width, Length::fixed(500));
  // The device text is sent as typed, non-ASCII and "№" included, with no filtering.
  EXPECT_EQ(type_into(*device, "Склад №2"), kvl(kvl::CustomDataChange{"Склад №2"}));
}

// A dump that stopped early can leave an image shorter than the settings block or the user
// table; no tab may fail on it.
TEST(KvlScreen, ShortImagesDoNotBreakAnyTab) {
  // Covers sizes 0, 2 and 100. The users tab still draws 255 rows of two inputs, the journal says
  // no data, and settings keeps its four lists.
  for (std::size_t size : {0u, 2u, 100u}) {
    for (std::uint8_t tab : {kSettings, kUsers, kJournal}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " tab " << int(tab));
      App app = kvl_app(tab);
      app.memory_image.resize(size);
      const Element screen = kvl_screen(app);
      if (tab == kUsers) {
        EXPECT_EQ(inputs(screen).size(), 2u * 255);
      } else if (tab == kJournal) {
        EXPECT_TRUE(find_text(screen, "Нет данных"));
      } else {
        EXPECT_EQ(pick_lists(screen).size(), 4u);
      }
    }
  }
}

TEST(KvlScreen, TheRegistrysWordOnTheHandleReadIsOneLineEach) {
  App app = kvl_app(kJournal);
  // With no pending revokes, the tab has no revoke button.
  EXPECT_FALSE(find_button(kvl_screen(app), "Отозвать карты"));

  app.pending_revokes = {"04a1b2c3", "11223344"};
  {
    const Element screen = kvl_screen(app);
    // The pending cards are listed on one line, joined by ", ".
    EXPECT_TRUE(find_text(screen, "Для этой ручки есть отзыв карт: 04a1b2c3, 11223344"));
    const Button* revoke = find_button(screen, "Отозвать карты");
    ASSERT_TRUE(revoke);
    // Only a connected handle can be written.
    EXPECT_EQ(press(*revoke), std::nullopt);
  }
  app.connected = true;
  EXPECT_EQ(press(*find_button(kvl_screen(app), "Отозвать карты")), kvl(kvl::RevokeCards{}));

  const std::string hint =
      "У ручки нет имени: задайте его на вкладке «Параметры» (текст ручки, «Сохранить»)";
  // The naming hint appears only when `handle_unnamed` is set.
  EXPECT_FALSE(find_text(kvl_screen(app), hint));
  app.handle_unnamed = true;
  EXPECT_TRUE(find_text(kvl_screen(app), hint));
}

}  // namespace
}  // namespace velt::ui

// The window frame built from the state: header widgets, their messages, the device area.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/view.hpp"

namespace velt::ui {
namespace {

App base_app() {
  App app;
  app.memory_image = initial_memory_image();
  app.option_lists = initial_option_lists();
  app.ports = {"COM1", "COM3"};
  return app;
}

const Column& root_column(const Element& root) {
  const auto* column = root.as<Column>();
  if (column == nullptr) throw std::runtime_error("the window content is not a column");
  return *column;
}

// Checks the frame's shape: one padded column of three children, which are the header row, a fixed
// gap and the device area. The header has two parts, the connection row and the identification
// column. The other frame tests index into these same positions.
TEST(FrameView, LayoutOfTheFrame) {
  const Element root = view(base_app());
  const Column& content = root_column(root);
  EXPECT_EQ(content.padding, Padding::all(20));
  ASSERT_EQ(content.children.size(), 3u);

  const auto* gap = content.children[1].as<Space>();
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(gap->height, Length::fixed(20));

  const auto* header = content.children[0].as<Row>();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->spacing, 20);
  ASSERT_EQ(header->children.size(), 2u);
  const auto* connection = header->children[0].as<Row>();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->padding, Padding::all(10));
  EXPECT_EQ(connection->spacing, 20);
  // The five children come in this order: the status mark, a column with the pick lists, the
  // refresh button, the exchange log button and a column of record buttons.
  ASSERT_EQ(connection->children.size(), 5u);
  EXPECT_NE(connection->children[0].as<Text>(), nullptr);
  EXPECT_NE(connection->children[1].as<Column>(), nullptr);
  ASSERT_NE(connection->children[2].as<Button>(), nullptr);
  EXPECT_EQ(connection->children[2].as<Button>()->label, "Обновить");
  // The exchange log button beside it.
  ASSERT_NE(connection->children[3].as<Button>(), nullptr);
  EXPECT_EQ(connection->children[3].as<Button>()->label, "Журнал обмена");
  // The list of automatic backups, and the site registry below it.
  const auto* records = connection->children[4].as<Column>();
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(records->children.size(), 2u);
  ASSERT_NE(records->children[0].as<Button>(), nullptr);
  EXPECT_EQ(records->children[0].as<Button>()->label, "Резервные копии");
  // Comparing `on_press` with a message checks what the button would send without pressing it.
  EXPECT_EQ(records->children[0].as<Button>()->on_press, Message(msg::ShowBackups{}));
  ASSERT_NE(records->children[1].as<Button>(), nullptr);
  EXPECT_EQ(records->children[1].as<Button>()->label, "Реестр");
  EXPECT_EQ(records->children[1].as<Button>()->on_press, Message(msg::ShowRegistry{}));

  const auto* identification = header->children[1].as<Column>();
  ASSERT_NE(identification, nullptr);
  EXPECT_EQ(identification->spacing, 20);
}

// Each case sets the selected port and device kind and gives what each list must show; nullopt
// means nothing is shown as selected.
TEST(FrameView, PickListsFollowTheState) {
  struct Case {
    std::optional<std::string> port;
    std::optional<DeviceKind> kind;
    std::optional<std::string> shown_port;
    std::optional<std::string> shown_kind;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"COM3", DeviceKind::KvL, "COM3", "KV-L"},
      {"COM1", DeviceKind::KvR, "COM1", "KV-R"},
      // A name outside the list (a placeholder entry picked earlier) is still shown.
      {"Порты не найдены", std::nullopt, "Порты не найдены", std::nullopt},
  };
  for (const Case& c : cases) {
    App app = base_app();
    app.selected_port = c.port;
    app.device_kind = c.kind;
    const Element root = view(app);

    const PickList* ports = find_pick_list(root, "Выбор COM");
    ASSERT_NE(ports, nullptr);
    // The options must equal `app.ports` exactly, even in the last case. There the selected name
    // is not in the list, and the view still shows it without adding it to the options.
    EXPECT_EQ(ports->options, app.ports);
    EXPECT_EQ(ports->selected, c.shown_port);
    EXPECT_EQ(ports->width, Length::fixed(200));

    const PickList* devices = find_pick_list(root, "---");
    ASSERT_NE(devices, nullptr);
    // The device list always offers the two kinds in this order, whatever the state.
    EXPECT_EQ(devices->options, (std::vector<std::string>{"KV-L", "KV-R"}));
    EXPECT_EQ(devices->selected, c.shown_kind);
    EXPECT_EQ(devices->width, Length::fixed(200));
  }
}

// Every header control emits a top-level message rather than one wrapped for a device screen.
TEST(FrameView, HeaderWidgetsSendTopLevelMessages) {
  const Element root = view(base_app());
  EXPECT_EQ(choose(*find_pick_list(root, "Выбор COM"), "COM3"), Message{msg::SerialChoice{"COM3"}});
  EXPECT_EQ(choose(*find_pick_list(root, "---"), "KV-R"), Message{msg::SetDevice{DeviceKind::KvR}});
  EXPECT_EQ(choose(*find_pick_list(root, "---"), "KV-L"), Message{msg::SetDevice{DeviceKind::KvL}});
  EXPECT_EQ(press(*find_button(root, "Обновить")), Message{msg::RefreshPorts{}});
  EXPECT_EQ(press(*find_button(root, "Журнал обмена")), Message{msg::ShowExchangeLog{}});
}

// The mark is found by its text "o". Its colour is checked against the named constants and against
// raw RGB, so a change to either constant fails the test.
TEST(FrameView, StatusMarkColourFollowsConnection) {
  for (bool connected : {true, false}) {
    App app = base_app();
    app.connected = connected;
    const Element root = view(app);
    const Text* mark = find_text(root, "o");
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->color, connected ? kGreen : kRed);
    EXPECT_EQ(mark->color, (connected ? Color{0, 1, 0} : Color{1, 0, 0}));
    ASSERT_TRUE(mark->line_height.has_value());
    EXPECT_FLOAT_EQ(*mark->line_height, 1.3f);
  }
}

// Each newline in the name becomes one space, so "KV-R\nrev 3\n" shows as "KV-R rev 3 " and "\n\n"
// as two spaces. With no name, the text is empty.
TEST(FrameView, IdentificationIsShownOnOneLine) {
  struct Case {
    std::optional<std::string> name;
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"KV-L v1.2", "KV-L v1.2"},
      {"KV-R\nrev 3\n", "KV-R rev 3 "},
      {"\n\n", "  "},
  };
  for (const Case& c : cases) {
    App app = base_app();
    app.device_name = c.name;
    const Element root = view(app);
    const auto& header = *root_column(root).children[0].as<Row>();
    const auto& identification = *header.children[1].as<Column>();
    // Whatever the name, the column holds exactly one text of fixed width 200.
    ASSERT_EQ(identification.children.size(), 1u);
    const Text* name = identification.children[0].as<Text>();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->content, c.shown);
    EXPECT_EQ(name->width, Length::fixed(200));
  }
}

// Without a kind, the area is the "No device detected" text. With a kind, it is that kind's
// screen, which the test compares by its collected texts and by the variant alternative of its
// root node.
TEST(FrameView, DeviceAreaByKind) {
  struct Case {
    std::optional<DeviceKind> kind;
    bool notice;
  };
  for (const Case& c :
       {Case{std::nullopt, true}, Case{DeviceKind::KvL, false}, Case{DeviceKind::KvR, false}}) {
    App app = base_app();
    app.device_kind = c.kind;
    // The kind decides the area even while nothing is connected.
    app.connected = false;
    const Element root = view(app);
    const Element& area = root_column(root).children[2];
    if (c.notice) {
      const Text* notice = area.as<Text>();
      ASSERT_NE(notice, nullptr);
      EXPECT_EQ(notice->content, "No device detected");
      continue;
    }
    EXPECT_EQ(find_text(root, "No device detected"), nullptr);
    const Element expected = *c.kind == DeviceKind::KvL ? kvl_screen(app) : kvr_screen(app);
    EXPECT_EQ(texts(area), texts(expected));
    EXPECT_EQ(area.node.index(), expected.node.index());
  }
}

}  // namespace
}  // namespace velt::ui

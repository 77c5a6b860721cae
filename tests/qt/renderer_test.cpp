// The renderer on real widgets (offscreen platform): what user input sends, what a new tree
// changes on screen, and what it leaves alone.
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/qt_input.hpp"
#include "ui/qt/renderer.hpp"

namespace velt::ui::qt {
namespace {

using velt::testing::click;
using velt::testing::flush_deletions;
using velt::testing::key;
using velt::testing::type_keys;
using velt::testing::wheel;

// Messages carry text through SerialChoice; which variant does not matter here.
std::string text_of(const Message& m) {
  // std::get throws std::bad_variant_access for any other alternative, so a message of another
  // kind reaching text_of fails the test loudly instead of yielding some text.
  return std::get<msg::SerialChoice>(m).port;
}
// Wraps text the way an input's callback would, so on_input and on_select can take this function
// directly as their message factory.
Message with_text(const std::string& s) {
  return msg::SerialChoice{s};
}

// A renderer in a shown window, with a state the test keeps: every message goes to
// `on_message`, which may change the state, and the tree is drawn again, as the window does.
class Screen {
 public:
  // Members are built in declaration order: app_ first, so a GUI application exists before the
  // renderer makes widgets, and tree_ before renderer_, so the callback can draw the tree from the
  // first message on.
  explicit Screen(std::function<Element()> tree)
      : app_(velt::testing::gui()), tree_(std::move(tree)), renderer_([this](const Message& m) {
          // The message is recorded before on_message runs, and the tree is drawn after it, so
          // each redraw sees the state the handler just changed, as the window's own loop would.
          messages.push_back(m);
          if (on_message) on_message(m);
          renderer_.render(tree_());
        }) {
    // The size is set before the first render and show, so layouts start from 600 by 400.
    renderer_.root()->resize(600, 400);
    renderer_.render(tree_());
    renderer_.root()->show();
    renderer_.root()->activateWindow();
    // Waits for activation, with the limit of 1000 passed to wait_until, so the focus and key
    // checks in the tests run against an active window.
    velt::testing::wait_until([this] { return renderer_.root()->isActiveWindow(); }, 1000);
  }
  // Draws the current state again without a message, for tests that change the captured state
  // directly.
  void redraw() { renderer_.render(tree_()); }
  QWidget& root() { return *renderer_.root(); }
  Renderer& renderer() { return renderer_; }
  template <class W>
  std::vector<W*> all() {
    std::vector<W*> out;
    for (W* w : renderer_.root()->findChildren<W*>()) {
      if (!w->isHidden()) out.push_back(w);
    }
    return out;
  }
  template <class W>
  W& only() {
    auto found = all<W>();
    if (found.size() != 1) throw std::runtime_error("expected exactly one widget of the kind");
    return *found.front();
  }

  std::vector<Message> messages;
  std::function<void(const Message&)> on_message;

 private:
  QApplication& app_;
  std::function<Element()> tree_;
  Renderer renderer_;
};

TEST(Renderer, TypingShowsTheStoredValueAndKeepsFocusAndCursor) {
  // The stored value keeps digits only, at most four.
  std::string value = "12";
  Screen screen([&] {
    TextInput input;
    input.value = value;
    input.placeholder = "PIN";
    input.on_input = with_text;
    Column column;
    column.children.push_back(input);
    column.children.push_back(text("stored " + value));
    return Element(column);
  });
  // The handler is the normalisation: it keeps digits in order and stops at four, so "10239" is
  // stored as "1023".
  screen.on_message = [&](const Message& m) {
    std::string kept;
    for (char c : text_of(m)) {
      if (std::isdigit(static_cast<unsigned char>(c)) && kept.size() < 4) kept += c;
    }
    value = kept;
  };
  // Focus and cursor are set by hand once; each step then checks that the renderer kept them
  // across its redraw.
  QLineEdit& edit = screen.only<QLineEdit>();
  edit.setFocus();
  edit.setCursorPosition(2);

  struct Step {
    int cursor_before;
    QString typed;
    std::string stored;
    int cursor_after;
  };
  // Each step types at cursor_before: the field briefly holds the raw text, the message carries
  // it, the state normalises it and the redraw writes the stored value back. For {1, "g"}: "1g23"
  // is sent, "123" is stored, and the cursor stays at 1 because nothing was inserted.
  const Step steps[] = {
      {2, "3", "123", 3},   // accepted
      {3, "x", "123", 3},   // dropped by the normalisation
      {1, "g", "123", 1},   // dropped in the middle: the cursor stays where it was
      {1, "0", "1023", 2},  // inserted in the middle
      {4, "9", "1023", 4},  // a fifth digit is dropped
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.typed.toStdString());
    edit.setCursorPosition(s.cursor_before);
    const std::size_t sent = screen.messages.size();
    type_keys(edit, s.typed);
    // Exactly one message per key, so writing the stored value back during the redraw must not
    // count as input.
    EXPECT_EQ(screen.messages.size(), sent + 1) << "one keystroke, one message";
    EXPECT_EQ(value, s.stored);
    EXPECT_EQ(edit.text().toStdString(), s.stored);
    EXPECT_EQ(edit.cursorPosition(), s.cursor_after);
    // Comparing addresses proves that the same QLineEdit survives each redraw, not an equal one
    // made in its place.
    EXPECT_EQ(&screen.only<QLineEdit>(), &edit) << "the field was not rebuilt";
    EXPECT_EQ(edit.window()->focusWidget(), &edit);
  }
  // The Column's text child is the only label, and it shows the state after the last step.
  auto labels = screen.all<QLabel>();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0]->text().toStdString(), "stored 1023");
}

// A TextInput with no on_input is expected to be read-only, so the typed key changes nothing and
// sends nothing.
TEST(Renderer, ReadOnlyInputTakesNoTyping) {
  Screen screen([] {
    TextInput input;
    input.value = "AB";
    return Element(input);
  });
  QLineEdit& edit = screen.only<QLineEdit>();
  type_keys(edit, "C");
  EXPECT_TRUE(edit.isReadOnly());
  EXPECT_EQ(edit.text(), "AB");
  EXPECT_TRUE(screen.messages.empty());
}

TEST(Renderer, PickListShowsASelectionOutsideItsOptionsWithoutAddingIt) {
  std::optional<std::string> selected = "Порты не найдены";
  Screen screen([&] {
    PickList list;
    list.options = {"COM1", "COM2"};
    list.selected = selected;
    list.placeholder = "Выбор COM";
    list.width = Length::fixed(200);
    list.on_select = with_text;
    return Element(list);
  });
  QComboBox& combo = screen.only<QComboBox>();
  // With no current index the combo displays its placeholder text, so this reads whichever of the
  // two is on screen.
  auto shown = [&] {
    return (combo.currentIndex() >= 0 ? combo.currentText() : combo.placeholderText())
        .toStdString();
  };
  // The outside selection is shown through the placeholder, while the list keeps only its two
  // options and no index is set.
  EXPECT_EQ(combo.count(), 2);
  EXPECT_EQ(combo.currentIndex(), -1);
  EXPECT_EQ(shown(), "Порты не найдены");
  // Drawn in the colour of real text, not of a placeholder.
  EXPECT_EQ(combo.palette().color(QPalette::PlaceholderText),
            combo.palette().color(QPalette::ButtonText));
  EXPECT_EQ(combo.width(), 200);

  // The operator picks an option; the state ignores it, so the old text comes back.
  key(combo, Qt::Key_Down);
  // Down from index -1 picks index 0, so the message carries "COM1"; the state is not changed, and
  // the redraw puts the old text back.
  ASSERT_EQ(screen.messages.size(), 1u);
  EXPECT_EQ(text_of(screen.messages[0]), "COM1");
  EXPECT_EQ(combo.count(), 2);
  EXPECT_EQ(shown(), "Порты не найдены");

  // Inside the options: a real selection; none: the placeholder in its own colour.
  selected = "COM2";
  // "COM2" is among the options, so it becomes index 1.
  screen.redraw();
  EXPECT_EQ(combo.currentIndex(), 1);
  selected.reset();
  screen.redraw();
  EXPECT_EQ(combo.currentIndex(), -1);
  EXPECT_EQ(shown(), "Выбор COM");
  EXPECT_EQ(combo.count(), 2);
  // Every redraw reused the same combo.
  EXPECT_EQ(&screen.only<QComboBox>(), &combo);
}

TEST(Renderer, PickListSelectionFollowsTheStateAfterAChoice) {
  std::optional<std::string> selected;
  Screen screen([&] {
    PickList list;
    list.options = {"KV-L", "KV-R"};
    list.selected = selected;
    list.placeholder = "---";
    list.on_select = with_text;
    return Element(list);
  });
  screen.on_message = [&](const Message& m) { selected = text_of(m); };
  QComboBox& combo = screen.only<QComboBox>();
  // The state stores each choice: the first Down picks "KV-L" and the redraw sets index 0, so the
  // second Down moves on to "KV-R".
  key(combo, Qt::Key_Down);
  key(combo, Qt::Key_Down);
  ASSERT_EQ(screen.messages.size(), 2u);
  EXPECT_EQ(text_of(screen.messages[1]), "KV-R");
  EXPECT_EQ(combo.currentText(), "KV-R");
}

// The wheel over a closed pick list scrolls the page it stands in and never changes the
// selection: a scroll through a long page must not edit what it passes over.
TEST(Renderer, WheelOverAClosedPickListScrollsThePageAndChoosesNothing) {
  Screen screen([&] {
    PickList list;
    list.options = {"9600", "19200", "38400", "57600", "115200"};
    list.selected = "38400";
    list.on_select = with_text;
    Column page;
    page.children.push_back(list);
    // The spacer, 2000 high, makes the page taller than the window, so the scroll area has a
    // maximum above zero.
    page.children.push_back(space(Length::fixed(10), Length::fixed(2000)));
    return scrollable(page, Length::fill());
  });
  QComboBox& combo = screen.only<QComboBox>();
  QScrollBar& bar = *screen.only<QScrollArea>().verticalScrollBar();
  ASSERT_GT(bar.maximum(), 0);
  ASSERT_EQ(bar.value(), 0);

  // Negative notches scroll down and raise the bar's value, positive ones lower it; in the order
  // down, down, up, down by three the up step never starts at zero, so each move can be seen.
  for (int notches : {-1, -1, 1, -3}) {
    SCOPED_TRACE(notches);
    const int before = bar.value();
    // The test requires wheel's result to be something other than the combo itself.
    EXPECT_NE(wheel(combo, notches), &combo);
    EXPECT_TRUE(screen.messages.empty());
    EXPECT_EQ(combo.currentText(), "38400");
    if (notches < 0) {
      EXPECT_GT(bar.value(), before);
    } else {
      EXPECT_LT(bar.value(), before);
    }
  }

  // The keyboard still chooses, as before.
  key(combo, Qt::Key_Down);
  // The selection is still "38400" (index 2), so one Down sends the next option, "57600".
  ASSERT_EQ(screen.messages.size(), 1u);
  EXPECT_EQ(text_of(screen.messages[0]), "57600");
}

TEST(Renderer, OnlyEnabledButtonsSend) {
  bool enabled = false;
  Screen screen([&] {
    Row row;
    row.children.push_back(
        button("Считать", enabled ? std::optional<Message>(msg::RefreshPorts{}) : std::nullopt));
    row.children.push_back(button("Обновить", msg::RefreshPorts{}));
    return Element(row);
  });
  auto buttons = screen.all<QPushButton>();
  ASSERT_EQ(buttons.size(), 2u);
  // The test does not rely on the order all() returns, so the two buttons are told apart by their
  // text.
  QPushButton& read = buttons[0]->text() == "Считать" ? *buttons[0] : *buttons[1];
  QPushButton& refresh = &read == buttons[0] ? *buttons[1] : *buttons[0];

  click(read);
  EXPECT_TRUE(screen.messages.empty()) << "a disabled button sends nothing";
  EXPECT_FALSE(read.isEnabled());
  click(refresh);
  EXPECT_EQ(screen.messages.size(), 1u);

  enabled = true;
  screen.redraw();
  // The widget held from before is enabled by the redraw; no new button replaced it.
  EXPECT_TRUE(read.isEnabled());
  click(read);
  ASSERT_EQ(screen.messages.size(), 2u);
  EXPECT_EQ(screen.messages[1], Message{msg::RefreshPorts{}});
}

TEST(Renderer, CheckboxSendsTheNewStateAndShowsTheStoredOne) {
  bool checked = false;
  bool store = true;
  Screen screen([&] {
    Checkbox box;
    box.label = "Удержание соединения";
    box.checked = checked;
    box.box_size = 20;
    box.spacing = 10;
    // The callback turns the new checked state into a message the handler can read back.
    box.on_toggle = [](bool now) { return with_text(now ? "on" : "off"); };
    return Element(box);
  });
  screen.on_message = [&](const Message& m) {
    if (store) checked = text_of(m) == "on";
  };
  QCheckBox& box = screen.only<QCheckBox>();
  click(box);
  ASSERT_EQ(screen.messages.size(), 1u);
  EXPECT_EQ(text_of(screen.messages[0]), "on");
  EXPECT_TRUE(box.isChecked());

  store = false;  // the state refuses: the box shows the stored state again
  // The click unchecks the box, the message says "off", the state keeps true, and the redraw
  // checks the box again.
  click(box);
  EXPECT_EQ(text_of(screen.messages[1]), "off");
  EXPECT_TRUE(box.isChecked());
}

TEST(Renderer, AnotherKindAtAPlaceRebuildsOnlyThatPlace) {
  bool second_is_input = true;
  Screen screen([&] {
    Column column;
    column.children.push_back(text("head"));
    if (second_is_input) {
      TextInput input;
      input.placeholder = "field";
      column.children.push_back(input);
    } else {
      Row row;
      row.children.push_back(button("new", msg::RefreshPorts{}));
      column.children.push_back(row);
    }
    column.children.push_back(button("tail", msg::RefreshPorts{}));
    return Element(column);
  });
  // The unchanged neighbours are held by address to show that they survive; the field is watched
  // through QPointer, which becomes null once the widget is deleted.
  QLabel* head = &screen.only<QLabel>();
  QPushButton* tail = &screen.only<QPushButton>();
  QPointer<QLineEdit> field = &screen.only<QLineEdit>();

  second_is_input = false;
  screen.redraw();
  // The replaced widget is only gone after pending deletions run, so the check on field follows
  // flush_deletions.
  flush_deletions();
  EXPECT_TRUE(field.isNull()) << "the replaced field is gone";
  EXPECT_EQ(&screen.only<QLabel>(), head);
  auto buttons = screen.all<QPushButton>();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_TRUE(std::find(buttons.begin(), buttons.end(), tail) != buttons.end());
  // The order on screen follows the tree.
  EXPECT_EQ(describe_widgets(screen.root()),
            "label|head|#000000\nbutton|new|enabled\nbutton|tail|enabled\n");

  // A click on the new button rebuilds the place it sits in again: nothing breaks.
  QPushButton& fresh = buttons[0] == tail ? *buttons[1] : *buttons[0];
  // The click's own message switches the tree back, so the button being clicked is replaced while
  // its click is still handled.
  screen.on_message = [&](const Message&) { second_is_input = true; };
  click(fresh);
  flush_deletions();
  // Back to the first tree: one field, and the tail as the only button.
  EXPECT_EQ(screen.all<QLineEdit>().size(), 1u);
  EXPECT_EQ(screen.all<QPushButton>().size(), 1u);
}

TEST(Renderer, FewerAndMoreChildren) {
  std::size_t count = 3;
  Screen screen([&] {
    Column column;
    for (std::size_t i = 0; i < count; ++i) column.children.push_back(text(std::to_string(i)));
    return Element(column);
  });
  // The counts shrink, grow, empty the column and grow from empty, each checked against the full
  // widget listing in order.
  for (std::size_t n : {1u, 5u, 0u, 2u}) {
    count = n;
    screen.redraw();
    std::string expected;
    for (std::size_t i = 0; i < n; ++i) expected += "label|" + std::to_string(i) + "|#000000\n";
    EXPECT_EQ(describe_widgets(screen.root()), expected);
  }
}

// The users tab of the lock handle: 255 rows of two inputs, drawn again on every keystroke.
Element user_rows(const std::vector<std::string>& uids) {
  // Each row holds a numbered label, a UID input whose messages start with the row index and a
  // colon, and a PIN input.
  Column rows;
  rows.spacing = 10;
  for (std::size_t r = 0; r < uids.size(); ++r) {
    Row row;
    row.spacing = 20;
    Text number;
    number.content = std::to_string(r + 1);
    number.width = Length::fixed(20);
    row.children.push_back(number);
    TextInput uid;
    uid.value = uids[r];
    uid.placeholder = uids[r];
    uid.width = Length::fixed(200);
    // r is captured by value, so each row's callback keeps its own index after the loop moves on.
    uid.on_input = [r](const std::string& s) { return with_text(std::to_string(r) + ":" + s); };
    row.children.push_back(uid);
    TextInput pin;
    pin.width = Length::fixed(120);
    pin.on_input = with_text;
    row.children.push_back(pin);
    rows.children.push_back(row);
  }
  return scrollable(rows, Length::fixed(400));
}

TEST(Renderer, AnUnchangedTreeTouchesNoWidget) {
  std::vector<std::string> uids(255);
  Screen screen([&] { return user_rows(uids); });
  const auto first = screen.renderer().stats();
  // 255 × 4 = 1020 at the least, so the whole table was built.
  EXPECT_GE(first.widgets_created, 255u * 4);

  screen.redraw();
  const auto second = screen.renderer().stats();
  // An identical tree creates nothing and applies no property.
  EXPECT_EQ(second.widgets_created, first.widgets_created);
  EXPECT_EQ(second.properties_applied, first.properties_applied);

  uids[100] = "0A";
  screen.redraw();
  // Row 100's value and placeholder both come from uids[100], so exactly those two properties are
  // applied.
  const auto third = screen.renderer().stats();
  EXPECT_EQ(third.widgets_created, first.widgets_created);
  // The value and the placeholder of one field.
  EXPECT_EQ(third.properties_applied, second.properties_applied + 2);

  // Typing reaches the callback of the row typed into.
  uids[200] = "C8";
  screen.redraw();
  auto edits = screen.all<QLineEdit>();
  // Only row 200 holds "C8" (row 100 holds "0A", the others are empty), so the search finds one
  // field.
  auto row200 =
      std::find_if(edits.begin(), edits.end(), [](QLineEdit* e) { return e->text() == "C8"; });
  ASSERT_NE(row200, edits.end());
  (*row200)->setCursorPosition(2);
  // With the cursor at the end, typing "1" makes "C81", and the row's callback puts its index in
  // front: "200:C81".
  type_keys(**row200, "1");
  ASSERT_EQ(screen.messages.size(), 1u);
  EXPECT_EQ(text_of(screen.messages[0]), "200:C81");
}

TEST(Renderer, SizesSpacingAndPortions) {
  Screen screen([] {
    Row row;
    row.spacing = 20;
    row.padding = Padding::all(10);
    row.width = Length::fill();
    Text fixed;
    fixed.content = "fixed";
    fixed.width = Length::fixed(100);
    row.children.push_back(fixed);
    TextInput two;
    two.placeholder = "two";
    two.width = Length::portion(2);
    row.children.push_back(two);
    TextInput one;
    one.placeholder = "one";
    one.width = Length::portion(1);
    row.children.push_back(one);
    return Element(row);
  });
  screen.root().resize(730, 200);
  // Runs events for a short while with a condition that never holds, so the resize and layout are
  // processed before sizes are read.
  velt::testing::wait_until([] { return false; }, 50);
  // The row's layout is the one holding the label.
  auto* layout = qobject_cast<QBoxLayout*>(screen.only<QLabel>().parentWidget()->layout());
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->spacing(), 20);
  EXPECT_EQ(layout->contentsMargins(), QMargins(10, 10, 10, 10));
  EXPECT_EQ(screen.only<QLabel>().width(), 100);
  QLineEdit* two = nullptr;
  QLineEdit* one = nullptr;
  // Each field is sorted by its placeholder into two or one.
  for (QLineEdit* e : screen.all<QLineEdit>()) (e->placeholderText() == "two" ? two : one) = e;
  ASSERT_TRUE(two && one);
  // 730 - 2 * 10 padding - 100 - 2 * 20 spacing = 570, shared 2 : 1.
  EXPECT_NEAR(two->width(), 380, 2);
  EXPECT_NEAR(one->width(), 190, 2);
}

TEST(Renderer, TextColourLineHeightAndImages) {
  auto png = std::make_shared<const Bytes>(Bytes{1, 2, 3});  // not a picture: drawn empty
  Screen screen([&] {
    Column column;
    Text mark;
    mark.content = "o";
    mark.color = kGreen;
    mark.line_height = 1.3f;
    column.children.push_back(mark);
    column.children.push_back(Image{png, 200, 200});
    column.children.push_back(text("<b>KV-L</b> &amp;"));  // a device may say anything
    return Element(column);
  });
  auto labels = screen.all<QLabel>();
  ASSERT_EQ(labels.size(), 3u);
  QLabel& mark = *labels[0];
  QLabel& image = *labels[1];
  QLabel& device = *labels[2];
  ASSERT_EQ(mark.text(), "o");
  // The markup must appear as these very characters.
  EXPECT_EQ(device.textFormat(), Qt::PlainText) << "texts are shown as they are, never as markup";
  EXPECT_EQ(mark.palette().color(QPalette::WindowText), QColor(0, 255, 0));
  // 1.3 × 16 = 20.8, so the test expects the height rounded up to 21.
  EXPECT_EQ(mark.minimumHeight(), 21);  // 1.3 × 16
  // The image label keeps the requested 200 by 200 even though its bytes do not decode.
  EXPECT_EQ(image.size(), QSize(200, 200));
}

}  // namespace
}  // namespace velt::ui::qt

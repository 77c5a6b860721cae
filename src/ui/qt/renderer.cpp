#include "ui/qt/renderer.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyleFactory>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace velt::ui::qt {
namespace {

// Positions of the widget kinds in Element::node.
enum Kind : std::size_t {
  kText,
  kButton,
  kPickList,
  kTextInput,
  kCheckbox,
  kImage,
  kRow,
  kColumn,
  kContainer,
  kScrollable,
  kSpace,
};
template <Kind K, class T>
constexpr bool kAt = std::is_same_v<std::variant_alternative_t<K, decltype(Element::node)>, T>;
static_assert(kAt<kText, Text> && kAt<kButton, Button> && kAt<kPickList, PickList> &&
              kAt<kTextInput, TextInput> && kAt<kCheckbox, Checkbox> && kAt<kImage, Image> &&
              kAt<kRow, Row> && kAt<kColumn, Column> && kAt<kContainer, Container> &&
              kAt<kScrollable, Scrollable> && kAt<kSpace, Space>);

// Dynamic properties read by the checkbox style.
constexpr const char* kBoxSizeProperty = "velt_box_size";
constexpr const char* kBoxSpacingProperty = "velt_box_spacing";

QString qstr(const std::string& utf8) {
  return QString::fromStdString(utf8);
}
int px(float logical) {
  return static_cast<int>(std::lround(logical));
}
bool fills(const Length& l) {
  return l.kind == Length::Kind::Fill || l.kind == Length::Kind::Portion;
}
int parts(const Length& l) {
  return l.kind == Length::Kind::Portion ? std::max(1, px(l.value)) : 1;
}
// Buttons and checkboxes would read a lone '&' as a shortcut marker.
QString plain_label(const std::string& utf8) {
  return qstr(utf8).replace('&', "&&");
}

// Indicator size and label spacing of a checkbox come from its own properties.
class CheckboxStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (widget != nullptr) {
      const char* property = nullptr;
      if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight) {
        property = kBoxSizeProperty;
      } else if (metric == PM_CheckBoxLabelSpacing) {
        property = kBoxSpacingProperty;
      }
      if (property != nullptr) {
        const QVariant value = widget->property(property);
        if (value.isValid()) return value.toInt();
      }
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

// One style for every checkbox of the process; it belongs to the application, so it outlives
// every widget that uses it.
QStyle* checkbox_style() {
  static QPointer<QStyle> style;
  if (style.isNull()) {
    auto* made = new CheckboxStyle(QStyleFactory::create(QApplication::style()->name()));
    made->setParent(QCoreApplication::instance());
    style = made;
  }
  return style.data();
}

// A push button as large as its label plus the padding asked for, whatever the style's
// minimum button width.
class PaddedButton : public QPushButton {
 public:
  Padding padding = Padding::all(5);
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    constexpr int kBorder = 2;
    return QSize(fm.horizontalAdvance(text()) + px(padding.left + padding.right) + 2 * kBorder,
                 fm.height() + px(padding.top + padding.bottom) + 2 * kBorder);
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
};

// A pick list that leaves the mouse wheel to the page it stands in: turning the wheel while
// the pointer passes over a closed list scrolls the page and never changes the choice. (Qt's
// combo box would step through its items and report each one as chosen.) An open list scrolls
// its own items as usual; its popup is another widget.
class PickBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

// What a user action calls. Shared with the signal connections, so a connection never
// outlives what it calls even while the widget waits for its deferred deletion.
struct Handler {
  std::shared_ptr<const Renderer::Sink> sink;
  TextToMessage on_text;
  BoolToMessage on_bool;
  std::optional<Message> on_press;
  // Set by user input: the widget may no longer show what the last tree said.
  bool touched = false;

  void send(const Message& message) const {
    auto keep = sink;  // the sink may rebuild the tree that holds this handler
    (*keep)(message);
  }
};

struct BoxProps {
  float spacing = -1;
  Padding padding{-1, -1, -1, -1};
  Length width{Length::Kind::Shrink, -1};
  Length height{Length::Kind::Shrink, -1};
  Qt::Alignment layout_align{};
};

struct Node {
  std::size_t kind = 0;
  QWidget* widget = nullptr;
  std::vector<std::unique_ptr<Node>> children;
  std::shared_ptr<Handler> handler;
  std::optional<Element> leaf;  // the last leaf drawn (text, button, ...), callbacks left out
  bool active = false;          // whether the last leaf drawn accepted input
  BoxProps box;                 // the last row, column, container, scrollable or space drawn
  // How the node takes room in its parent.
  bool fill_x = false, fill_y = false;
  int parts_x = 1, parts_y = 1;
  // Last width or height settings applied, so they are applied only when they change.
  std::optional<std::pair<Length, bool>> applied_width, applied_height;
  // Last placement in the parent layout.
  int stretch = -1;
  Qt::Alignment alignment{};
  bool placed = false;
};

Qt::Alignment horizontal(Align a) {
  switch (a) {
    case Align::Center:
      return Qt::AlignHCenter;
    case Align::End:
      return Qt::AlignRight;
    case Align::Start:
      break;
  }
  return Qt::AlignLeft;
}

Qt::Alignment vertical(Align a) {
  switch (a) {
    case Align::Center:
      return Qt::AlignVCenter;
    case Align::End:
      return Qt::AlignBottom;
    case Align::Start:
      break;
  }
  return Qt::AlignTop;
}

// Where the cursor goes when the text it stood in is replaced by its stored, normalised form:
// it stays put when the text before it is unchanged, stays before the same tail when only
// characters before it changed, and otherwise moves back by the characters dropped. Case does
// not count: a field that stores what was typed in another case (hexadecimal digits typed
// upper case, shown lower case) keeps the cursor after the character just typed.
int cursor_after_normalising(const QString& shown, int cursor, const QString& stored) {
  const auto size = static_cast<int>(stored.size());
  if (QStringView(shown).left(cursor).compare(QStringView(stored).left(cursor),
                                              Qt::CaseInsensitive) == 0) {
    return std::min(cursor, size);
  }
  const QStringView tail = QStringView(shown).mid(cursor);
  if (QStringView(stored).endsWith(tail, Qt::CaseInsensitive)) {
    return size - static_cast<int>(tail.size());
  }
  const int dropped = std::max(0, static_cast<int>(shown.size()) - size);
  return std::clamp(cursor - dropped, 0, size);
}

}  // namespace

void use_default_text_size() {
  QFont font = QApplication::font();
  font.setPixelSize(kDefaultTextPixels);
  QApplication::setFont(font);
}

struct Renderer::Impl {
  std::shared_ptr<const Sink> sink;
  QPointer<QWidget> root;
  QVBoxLayout* root_layout = nullptr;
  std::unique_ptr<Node> top;
  Stats stats;
  // Decoded pictures by the bytes they came from; the Picture kept beside keeps the address
  // from being reused by other bytes.
  std::unordered_map<const Bytes*, std::pair<Picture, QPixmap>> pictures;

  void count() { ++stats.properties_applied; }

  // --- Building and updating ---------------------------------------------------------------
  std::unique_ptr<Node> build(const Element& e) {
    auto node = std::make_unique<Node>();
    node->kind = e.node.index();
    node->widget = make_widget(*node);
    ++stats.widgets_created;
    update(*node, e);
    return node;
  }

  QWidget* make_widget(Node& n) {
    auto handler = [&n, this] {
      n.handler = std::make_shared<Handler>();
      n.handler->sink = sink;
      return n.handler;
    };
    switch (n.kind) {
      case kText: {
        auto* label = new QLabel;
        label->setTextFormat(Qt::PlainText);  // device texts are never markup
        return label;
      }
      case kButton: {
        auto* b = new PaddedButton;
        b->setAutoDefault(false);
        QObject::connect(b, &QPushButton::clicked, [h = handler()] {
          if (!h->on_press) return;
          const Message message = *h->on_press;  // drawing the next tree replaces it
          h->send(message);
        });
        return b;
      }
      case kPickList: {
        auto* combo = new PickBox;
        combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        QObject::connect(combo, &QComboBox::textActivated, [h = handler()](const QString& s) {
          h->touched = true;
          if (h->on_text) h->send(h->on_text(s.toStdString()));
        });
        return combo;
      }
      case kTextInput: {
        auto* edit = new QLineEdit;
        QObject::connect(edit, &QLineEdit::textEdited, [h = handler()](const QString& s) {
          h->touched = true;
          if (h->on_text) h->send(h->on_text(s.toStdString()));
        });
        return edit;
      }
      case kCheckbox: {
        auto* box = new QCheckBox;
        box->setStyle(checkbox_style());
        QObject::connect(box, &QCheckBox::clicked, [h = handler()](bool checked) {
          h->touched = true;
          if (h->on_bool) h->send(h->on_bool(checked));
        });
        return box;
      }
      case kImage: {
        auto* label = new QLabel;
        label->setScaledContents(true);
        return label;
      }
      case kRow: {
        auto* w = new QWidget;
        new QHBoxLayout(w);
        return w;
      }
      case kColumn:
      case kContainer: {
        auto* w = new QWidget;
        new QVBoxLayout(w);
        return w;
      }
      case kScrollable: {
        auto* area = new QScrollArea;
        area->setWidgetResizable(true);
        return area;
      }
      case kSpace:
      default:
        return new QWidget;
    }
  }

  void update(Node& n, const Element& e) {
    switch (n.kind) {
      case kText:
        return update_text(n, *e.as<Text>());
      case kButton:
        return update_button(n, *e.as<Button>());
      case kPickList:
        return update_pick_list(n, *e.as<PickList>());
      case kTextInput:
        return update_input(n, *e.as<TextInput>());
      case kCheckbox:
        return update_checkbox(n, *e.as<Checkbox>());
      case kImage:
        return update_image(n, *e.as<Image>());
      case kRow: {
        const Row& r = *e.as<Row>();
        return update_box(n, r.children, r.width, r.spacing, r.padding, static_cast<int>(r.align_y),
                          false);
      }
      case kColumn: {
        const Column& c = *e.as<Column>();
        return update_box(n, c.children, c.width, c.spacing, c.padding, static_cast<int>(c.align_x),
                          false);
      }
      case kContainer: {
        const Container& c = *e.as<Container>();
        return update_box(n, c.child, c.width, 0, c.padding, 0, c.center_x);
      }
      case kScrollable:
        return update_scrollable(n, *e.as<Scrollable>());
      case kSpace:
        return update_space(n, *e.as<Space>());
    }
  }

  template <class T>
  static const T* previous(const Node& n) {
    return n.leaf ? n.leaf->as<T>() : nullptr;
  }

  // Width of a widget: fixed pixels, or free within the layout (filling or not).
  void apply_width(Node& n, const Length& width) {
    const std::pair<Length, bool> want{width, n.fill_x};
    if (n.applied_width == want) return;
    n.applied_width = want;
    count();
    QWidget* w = n.widget;
    QSizePolicy policy = w->sizePolicy();
    if (width.kind == Length::Kind::Fixed) {
      w->setFixedWidth(px(width.value));
      policy.setHorizontalPolicy(QSizePolicy::Fixed);
    } else {
      w->setMinimumWidth(0);
      w->setMaximumWidth(QWIDGETSIZE_MAX);
      policy.setHorizontalPolicy(n.fill_x ? QSizePolicy::Expanding : QSizePolicy::Preferred);
    }
    w->setSizePolicy(policy);
  }

  void apply_height(Node& n, const Length& height) {
    const std::pair<Length, bool> want{height, n.fill_y};
    if (n.applied_height == want) return;
    n.applied_height = want;
    count();
    QWidget* w = n.widget;
    QSizePolicy policy = w->sizePolicy();
    if (height.kind == Length::Kind::Fixed) {
      w->setFixedHeight(px(height.value));
      policy.setVerticalPolicy(QSizePolicy::Fixed);
    } else {
      w->setMinimumHeight(0);
      w->setMaximumHeight(QWIDGETSIZE_MAX);
      policy.setVerticalPolicy(n.fill_y ? QSizePolicy::Expanding : QSizePolicy::Preferred);
    }
    w->setSizePolicy(policy);
  }

  void update_text(Node& n, const Text& t) {
    auto* label = static_cast<QLabel*>(n.widget);
    const Text* old = previous<Text>(n);
    n.fill_x = fills(t.width);
    n.parts_x = parts(t.width);
    if (old != nullptr && old->content == t.content && old->color == t.color &&
        old->width == t.width && old->line_height == t.line_height && old->size == t.size) {
      return;
    }
    const QSignalBlocker block(label);
    if (!old || old->content != t.content) {
      count();
      label->setText(qstr(t.content));
    }
    if (!old || old->color != t.color) {
      count();
      if (t.color) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText,
                         QColor::fromRgbF(t.color->r, t.color->g, t.color->b));
        label->setPalette(palette);
      } else {
        label->setPalette(QPalette());
      }
    }
    if (!old || old->size != t.size || old->line_height != t.line_height) {
      count();
      if (t.size) {
        QFont font = label->font();
        font.setPixelSize(std::max(1, px(*t.size)));
        label->setFont(font);
      } else {
        label->setFont(QFont());  // nothing resolved: the font of the window
      }
      const int pixels = QFontInfo(label->font()).pixelSize();
      label->setMinimumHeight(t.line_height ? static_cast<int>(std::ceil(*t.line_height * pixels))
                                            : 0);
      // A line taller than the text keeps the text in its middle.
      label->setAlignment(Qt::AlignLeft | (t.line_height ? Qt::AlignVCenter : Qt::AlignTop));
    }
    // Texts stay on one line; a fixed width cuts off what does not fit. (Wrapping would make
    // the page's height depend on its width, and the window would then size the page to its
    // preferred height instead of the window's.)
    apply_width(n, t.width);
    n.leaf = t;
  }

  void update_button(Node& n, const Button& b) {
    auto* button = static_cast<PaddedButton*>(n.widget);
    n.handler->on_press = b.on_press;
    n.fill_x = fills(b.width);
    n.parts_x = parts(b.width);
    const Button* old = previous<Button>(n);
    const bool enabled = b.on_press.has_value();
    if (old != nullptr && old->label == b.label && n.active == enabled &&
        old->primary == b.primary && old->padding == b.padding && old->width == b.width) {
      return;
    }
    const QSignalBlocker block(button);
    if (!old || old->label != b.label) {
      count();
      button->setText(plain_label(b.label));
    }
    if (!old || n.active != enabled) {
      count();
      button->setEnabled(enabled);
      n.active = enabled;
    }
    if (!old || old->primary != b.primary) {
      count();
      if (b.primary) {
        QPalette palette = button->palette();
        palette.setColor(QPalette::Button, palette.color(QPalette::Highlight));
        palette.setColor(QPalette::ButtonText, palette.color(QPalette::HighlightedText));
        button->setPalette(palette);
      } else {
        button->setPalette(QPalette());
      }
    }
    if (!old || old->padding != b.padding) {
      count();
      button->padding = b.padding;
      button->updateGeometry();
    }
    apply_width(n, b.width);
    Button kept;  // the handler holds the message
    kept.label = b.label;
    kept.primary = b.primary;
    kept.padding = b.padding;
    kept.width = b.width;
    n.leaf = std::move(kept);
  }

  void update_pick_list(Node& n, const PickList& p) {
    auto* combo = static_cast<QComboBox*>(n.widget);
    n.handler->on_text = p.on_select;
    n.fill_x = fills(p.width);
    n.parts_x = parts(p.width);
    const PickList* old = previous<PickList>(n);
    const bool touched = std::exchange(n.handler->touched, false);

    int index = -1;
    if (p.selected) {
      const auto it = std::find(p.options.begin(), p.options.end(), *p.selected);
      if (it != p.options.end()) index = static_cast<int>(it - p.options.begin());
    }
    const bool enabled = static_cast<bool>(p.on_select);
    const bool same = old != nullptr && old->options == p.options && old->selected == p.selected &&
                      old->placeholder == p.placeholder && old->width == p.width &&
                      n.active == enabled;
    if (same && !touched) return;
    if (same && combo->currentIndex() == index) return;

    const QSignalBlocker block(combo);
    if (!old || old->options != p.options) {
      count();
      combo->clear();
      QStringList items;
      items.reserve(static_cast<qsizetype>(p.options.size()));
      for (const auto& o : p.options) items.push_back(qstr(o));
      combo->addItems(items);
    }
    if (combo->currentIndex() != index) {
      count();
      combo->setCurrentIndex(index);
    }
    if (!old || old->selected != p.selected || old->placeholder != p.placeholder ||
        old->options != p.options) {
      count();
      // Outside the options the selection is drawn as the placeholder, in the text colour.
      const bool outside = p.selected.has_value() && index < 0;
      combo->setPlaceholderText(qstr(outside ? *p.selected : p.placeholder));
      if (outside) {
        QPalette palette = combo->palette();
        palette.setColor(QPalette::PlaceholderText, palette.color(QPalette::ButtonText));
        combo->setPalette(palette);
      } else {
        combo->setPalette(QPalette());
      }
    }
    if (!old || n.active != enabled) {
      count();
      combo->setEnabled(enabled);
      n.active = enabled;
    }
    apply_width(n, p.width);
    PickList kept = p;
    kept.on_select = nullptr;
    n.leaf = std::move(kept);
  }

  void update_input(Node& n, const TextInput& t) {
    auto* edit = static_cast<QLineEdit*>(n.widget);
    n.handler->on_text = t.on_input;
    n.fill_x = fills(t.width);
    n.parts_x = parts(t.width);
    const TextInput* old = previous<TextInput>(n);
    const bool touched = std::exchange(n.handler->touched, false);
    const bool editable = static_cast<bool>(t.on_input);
    if (old != nullptr && !touched && old->value == t.value && old->placeholder == t.placeholder &&
        old->padding == t.padding && old->width == t.width && n.active == editable) {
      return;
    }
    const QSignalBlocker block(edit);
    if (!old || touched || old->value != t.value) {
      const QString value = qstr(t.value);
      const QString shown = edit->text();
      if (shown != value) {
        count();
        const int cursor = cursor_after_normalising(shown, edit->cursorPosition(), value);
        edit->setText(value);
        edit->setCursorPosition(cursor);
      }
    }
    if (!old || old->placeholder != t.placeholder) {
      count();
      edit->setPlaceholderText(qstr(t.placeholder));
    }
    if (!old || old->padding != t.padding) {
      count();
      // The line edit draws a margin of its own of about two pixels.
      auto margin = [](float v) { return std::max(0, px(v) - 2); };
      edit->setTextMargins(margin(t.padding.left), margin(t.padding.top), margin(t.padding.right),
                           margin(t.padding.bottom));
    }
    if (!old || n.active != editable) {
      count();
      edit->setReadOnly(!editable);
      n.active = editable;
    }
    apply_width(n, t.width);
    if (!old || old->value != t.value || old->placeholder != t.placeholder ||
        old->padding != t.padding || old->width != t.width) {
      TextInput kept = t;
      kept.on_input = nullptr;
      n.leaf = std::move(kept);
    }
  }

  void update_checkbox(Node& n, const Checkbox& c) {
    auto* box = static_cast<QCheckBox*>(n.widget);
    n.handler->on_bool = c.on_toggle;
    n.fill_x = fills(c.width);
    n.parts_x = parts(c.width);
    const Checkbox* old = previous<Checkbox>(n);
    const bool touched = std::exchange(n.handler->touched, false);
    const bool enabled = static_cast<bool>(c.on_toggle);
    const bool same = old != nullptr && old->label == c.label && old->checked == c.checked &&
                      old->box_size == c.box_size && old->spacing == c.spacing &&
                      old->width == c.width && n.active == enabled;
    if (same && (!touched || box->isChecked() == c.checked)) return;
    const QSignalBlocker block(box);
    if (!old || old->label != c.label) {
      count();
      box->setText(plain_label(c.label));
    }
    if (box->isChecked() != c.checked) {
      count();
      box->setChecked(c.checked);
    }
    if (!old || old->box_size != c.box_size || old->spacing != c.spacing) {
      count();
      box->setProperty(kBoxSizeProperty, px(c.box_size));
      box->setProperty(kBoxSpacingProperty, px(c.spacing));
      box->updateGeometry();
      box->update();
    }
    if (!old || n.active != enabled) {
      count();
      box->setEnabled(enabled);
      n.active = enabled;
    }
    apply_width(n, c.width);
    Checkbox kept = c;
    kept.on_toggle = nullptr;
    n.leaf = std::move(kept);
  }

  const QPixmap& decoded(const Picture& picture) {
    static const QPixmap kNone;
    if (!picture) return kNone;
    auto it = pictures.find(picture.get());
    if (it == pictures.end()) {
      QPixmap pixmap;
      pixmap.loadFromData(picture->data(), static_cast<uint>(picture->size()), "PNG");
      it = pictures.emplace(picture.get(), std::make_pair(picture, std::move(pixmap))).first;
    }
    return it->second.second;
  }

  void update_image(Node& n, const Image& image) {
    auto* label = static_cast<QLabel*>(n.widget);
    const Image* old = previous<Image>(n);
    if (old != nullptr && old->png == image.png && old->width == image.width &&
        old->height == image.height) {
      return;
    }
    count();
    label->setPixmap(decoded(image.png));
    label->setFixedSize(px(image.width), px(image.height));
    n.leaf = image;
  }

  void update_space(Node& n, const Space& s) {
    n.fill_x = fills(s.width);
    n.parts_x = parts(s.width);
    n.fill_y = fills(s.height);
    n.parts_y = parts(s.height);
    // A space of shrink length takes no room along that axis.
    auto sized = [](const Length& l) {
      return l.kind == Length::Kind::Shrink ? Length::fixed(0) : l;
    };
    apply_width(n, sized(s.width));
    apply_height(n, sized(s.height));
  }

  void update_scrollable(Node& n, const Scrollable& s) {
    auto* area = static_cast<QScrollArea*>(n.widget);
    if (s.child.empty()) {
      if (!n.children.empty()) {
        area->takeWidget();
        discard(std::move(n.children.front()));
        n.children.clear();
      }
    } else if (n.children.empty() || n.children.front()->kind != s.child.front().node.index()) {
      if (!n.children.empty()) {
        area->takeWidget();
        discard(std::move(n.children.front()));
        n.children.clear();
      }
      n.children.push_back(build(s.child.front()));
      count();
      area->setWidget(n.children.front()->widget);
      n.children.front()->widget->show();
    } else {
      update(*n.children.front(), s.child.front());
    }
    n.fill_x = true;
    n.parts_x = 1;
    n.fill_y = fills(s.height);
    n.parts_y = parts(s.height);
    apply_width(n, Length::fill());
    apply_height(n, s.height);
  }

  // Rows, columns and containers: a box layout of the children.
  void update_box(Node& n, const std::vector<Element>& children, const Length& width, float spacing,
                  const Padding& padding, int align, bool center_x) {
    auto* layout = static_cast<QBoxLayout*>(n.widget->layout());
    if (n.box.spacing != spacing) {
      count();
      layout->setSpacing(px(spacing));
      n.box.spacing = spacing;
    }
    if (n.box.padding != padding) {
      count();
      layout->setContentsMargins(px(padding.left), px(padding.top), px(padding.right),
                                 px(padding.bottom));
      n.box.padding = padding;
    }
    sync_children(n, children, layout);

    bool child_fill_x = false, child_fill_y = false;
    for (const auto& c : n.children) {
      child_fill_x = child_fill_x || c->fill_x;
      child_fill_y = child_fill_y || c->fill_y;
    }
    n.fill_x = fills(width) || (width.kind == Length::Kind::Shrink && child_fill_x);
    n.parts_x = parts(width);
    n.fill_y = child_fill_y;
    n.parts_y = 1;

    const bool row = n.kind == kRow;
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      Node& c = *n.children[i];
      int stretch = 0;
      Qt::Alignment alignment;
      if (row) {
        stretch = c.fill_x ? c.parts_x : 0;
        if (!c.fill_y) alignment = vertical(static_cast<Align>(align));
      } else {
        stretch = c.fill_y ? c.parts_y : 0;
        if (!c.fill_x) {
          alignment = n.kind == kContainer ? (center_x ? Qt::AlignHCenter : Qt::AlignLeft)
                                           : horizontal(static_cast<Align>(align));
        }
      }
      place(*layout, static_cast<int>(i), c, stretch, alignment);
    }
    // With nothing to fill the room, the children are packed together: at the start, or as
    // the column or container aligns them.
    Qt::Alignment packing;
    if (!child_fill_x) {
      if (row) {
        packing |= Qt::AlignLeft;
      } else if (n.kind == kContainer) {
        packing |= center_x ? Qt::AlignHCenter : Qt::AlignLeft;
      } else {
        packing |= horizontal(static_cast<Align>(align));
      }
    }
    if (!child_fill_y) packing |= row ? vertical(static_cast<Align>(align)) : Qt::AlignTop;
    if (n.box.layout_align != packing) {
      count();
      layout->setAlignment(packing);
      n.box.layout_align = packing;
    }
    apply_width(n, width);
    apply_height(n, Length::shrink());
  }

  void place(QBoxLayout& layout, int index, Node& c, int stretch, Qt::Alignment alignment) {
    if (c.placed && c.stretch == stretch && c.alignment == alignment) return;
    count();
    if (!c.placed || c.stretch != stretch) layout.setStretch(index, stretch);
    if (!c.placed || c.alignment != alignment) layout.setAlignment(c.widget, alignment);
    c.stretch = stretch;
    c.alignment = alignment;
    c.placed = true;
  }

  void sync_children(Node& n, const std::vector<Element>& elements, QBoxLayout* layout) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const Element& e = elements[i];
      if (i < n.children.size()) {
        if (n.children[i]->kind == e.node.index()) {
          update(*n.children[i], e);
          continue;
        }
        // Another kind of widget at this place: rebuild this subtree.
        auto fresh = build(e);
        count();
        layout->insertWidget(static_cast<int>(i), fresh->widget);
        fresh->widget->show();  // a widget added to a shown parent stays hidden otherwise
        layout->removeWidget(n.children[i]->widget);
        discard(std::exchange(n.children[i], std::move(fresh)));
      } else {
        n.children.push_back(build(e));
        count();
        layout->insertWidget(static_cast<int>(i), n.children.back()->widget);
        n.children.back()->widget->show();
      }
    }
    while (n.children.size() > elements.size()) {
      count();
      layout->removeWidget(n.children.back()->widget);
      discard(std::move(n.children.back()));
      n.children.pop_back();
    }
  }

  // The widget may be the one whose signal is being handled right now, so it is deleted
  // only once control is back in the event loop.
  static void discard(std::unique_ptr<Node> n) {
    if (n && n->widget) {
      n->widget->hide();
      n->widget->deleteLater();
    }
  }
};

Renderer::Renderer(Sink sink, QWidget* parent) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::make_shared<const Sink>(std::move(sink));
  impl_->root = new QWidget(parent);
  impl_->root_layout = new QVBoxLayout(impl_->root);
  impl_->root_layout->setContentsMargins(0, 0, 0, 0);
}

Renderer::~Renderer() {
  if (impl_->root) delete impl_->root.data();
}

QWidget* Renderer::root() const {
  return impl_->root.data();
}

Renderer::Stats Renderer::stats() const {
  return impl_->stats;
}

void Renderer::render(const Element& tree) {
  Impl& d = *impl_;
  if (!d.root) return;
  if (d.top && d.top->kind == tree.node.index()) {
    d.update(*d.top, tree);
  } else {
    auto fresh = d.build(tree);
    d.root_layout->insertWidget(0, fresh->widget);
    fresh->widget->show();
    if (d.top) {
      d.root_layout->removeWidget(d.top->widget);
      Impl::discard(std::move(d.top));
    }
    d.top = std::move(fresh);
  }
  Node& top = *d.top;
  Qt::Alignment alignment;
  if (!top.fill_x) alignment |= Qt::AlignLeft;
  if (!top.fill_y) alignment |= Qt::AlignTop;
  d.place(*d.root_layout, 0, top, 1, alignment);
}

// --- Describing what is drawn ----------------------------------------------------------------
namespace {

void describe_into(const QWidget& w, std::string& out) {
  if (w.isHidden()) return;
  auto line = [&out](const QStringList& fields) {
    out += fields.join('|').toStdString();
    out += '\n';
  };
  if (auto* label = qobject_cast<const QLabel*>(&w)) {
    if (!label->pixmap().isNull()) {
      line({"image", QString("%1x%2").arg(label->width()).arg(label->height())});
    } else {
      line({"label", label->text(), label->palette().color(QPalette::WindowText).name()});
    }
    return;
  }
  if (auto* button = qobject_cast<const QPushButton*>(&w)) {
    line({"button", button->text().replace("&&", "&"),
          button->isEnabled() ? "enabled" : "disabled"});
    return;
  }
  if (auto* combo = qobject_cast<const QComboBox*>(&w)) {
    line({"pick", combo->currentIndex() >= 0 ? combo->currentText() : combo->placeholderText()});
    return;
  }
  if (auto* edit = qobject_cast<const QLineEdit*>(&w)) {
    line({"input", edit->text(), edit->placeholderText()});
    return;
  }
  if (auto* box = qobject_cast<const QCheckBox*>(&w)) {
    line({"checkbox", box->text().replace("&&", "&"), box->isChecked() ? "checked" : "unchecked"});
    return;
  }
  if (auto* area = qobject_cast<const QScrollArea*>(&w)) {
    if (area->widget() != nullptr) describe_into(*area->widget(), out);
    return;
  }
  if (QLayout* layout = w.layout()) {
    for (int i = 0; i < layout->count(); ++i) {
      if (QWidget* child = layout->itemAt(i)->widget()) describe_into(*child, out);
    }
  }
}

}  // namespace

std::string describe_widgets(const QWidget& root) {
  std::string out;
  describe_into(root, out);
  return out;
}

}  // namespace velt::ui::qt

/*
 * Builds element trees through small shorthand constructors, searches finished trees, and turns a
 * found widget into the message a user action on it would send. Every search goes through walk,
 * which visits a node before its children, so find_first returns the earliest match in that order.
 * The action helpers only read the widget: they hand back its stored message or call its stored
 * function, and give none when it has nothing to send.
 */
#include "ui/element.hpp"

namespace velt::ui {

Element text(std::string content) {
  return Text{std::move(content)};
}

Element button(std::string label, std::optional<Message> on_press) {
  Button b;
  b.label = std::move(label);
  b.on_press = std::move(on_press);
  return b;
}

Element space(Length width, Length height) {
  return Space{width, height};
}
// Only the fixed axis takes room and the other shrinks, so vspace(20) is a 20-pixel gap with no
// width of its own.
Element vspace(float height) {
  return Space{Length::shrink(), Length::fixed(height)};
}
Element hspace(float width) {
  return Space{Length::fixed(width), Length::shrink()};
}

// The single child goes into a vector so that walk can descend into a container the same way it
// descends into a row or a column.
Element container(Element child, bool center_x, Length width) {
  Container c;
  c.child.push_back(std::move(child));
  c.center_x = center_x;
  c.width = width;
  return c;
}

Element scrollable(Element child, Length height) {
  Scrollable s;
  s.child.push_back(std::move(child));
  s.height = height;
  return s;
}

Row row(std::vector<Element> children, float spacing) {
  Row r;
  r.children = std::move(children);
  r.spacing = spacing;
  return r;
}

Column column(std::vector<Element> children, float spacing) {
  Column c;
  c.children = std::move(children);
  c.spacing = spacing;
  return c;
}

// The root is visited first, then each subtree in child order; text, buttons, inputs, images and
// spaces have no children and end the recursion.
void walk(const Element& root, const std::function<void(const Element&)>& visit) {
  visit(root);
  auto each = [&](const std::vector<Element>& children) {
    for (const auto& c : children) walk(c, visit);
  };
  if (auto* r = root.as<Row>()) each(r->children);
  if (auto* c = root.as<Column>()) each(c->children);
  if (auto* c = root.as<Container>()) each(c->child);
  if (auto* s = root.as<Scrollable>()) each(s->child);
}

namespace {

template <class T, class Pred>
const T* find_first(const Element& root, Pred pred) {
  const T* found = nullptr;
  walk(root, [&](const Element& e) {
    // walk cannot stop early, so this check makes every later visit a no-op once something is
    // found, keeping the first depth-first match.
    if (found) return;
    if (auto* w = e.as<T>(); w && pred(*w)) found = w;
  });
  return found;
}

}  // namespace

const Button* find_button(const Element& root, std::string_view label) {
  return find_first<Button>(root, [&](const Button& b) { return b.label == label; });
}

const Text* find_text(const Element& root, std::string_view content) {
  return find_first<Text>(root, [&](const Text& t) { return t.content == content; });
}

const TextInput* find_input(const Element& root, std::string_view placeholder) {
  return find_first<TextInput>(root,
                               [&](const TextInput& t) { return t.placeholder == placeholder; });
}

const Checkbox* find_checkbox(const Element& root, std::string_view label) {
  return find_first<Checkbox>(root, [&](const Checkbox& c) { return c.label == label; });
}

// The whole tree is searched by placeholder before any option is compared, so a deeper list with
// that placeholder wins over an earlier list that merely offers the text as an option.
const PickList* find_pick_list(const Element& root, std::string_view placeholder_or_option) {
  if (auto* found = find_first<PickList>(
          root, [&](const PickList& p) { return p.placeholder == placeholder_or_option; })) {
    return found;
  }
  return find_first<PickList>(root, [&](const PickList& p) {
    for (const auto& o : p.options) {
      if (o == placeholder_or_option) return true;
    }
    return false;
  });
}

std::vector<std::string> texts(const Element& root) {
  std::vector<std::string> out;
  walk(root, [&](const Element& e) {
    if (auto* t = e.as<Text>()) out.push_back(t->content);
  });
  return out;
}

std::optional<Message> press(const Button& b) {
  return b.on_press;
}

std::optional<Message> type_into(const TextInput& input, const std::string& typed) {
  // An empty on_input gives none instead of calling an empty std::function, which would throw
  // std::bad_function_call.
  if (!input.on_input) return std::nullopt;
  return input.on_input(typed);
}

std::optional<Message> choose(const PickList& list, const std::string& option) {
  if (!list.on_select) return std::nullopt;
  return list.on_select(option);
}

std::optional<Message> toggle(const Checkbox& box) {
  if (!box.on_toggle) return std::nullopt;
  // The function is given the state after the click: a checked box sends on_toggle(false).
  return box.on_toggle(!box.checked);
}

}  // namespace velt::ui

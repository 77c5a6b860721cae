// The widget description: a tree of plain values built by the views from the state, and
// reconciled onto real widgets by the renderer. A user action on a widget produces a
// `Message` (or a function of what was typed or chosen gives one).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "update/app.hpp"

namespace velt::ui {

struct Color {
  float r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};
inline constexpr Color kGreen{0, 1, 0};
inline constexpr Color kRed{1, 0, 0};

// How much room a widget takes along one axis.
struct Length {
  enum class Kind { Shrink, Fill, Fixed, Portion };
  Kind kind = Kind::Shrink;
  float value = 0;  // pixels for Fixed, parts for Portion
  static Length shrink() { return {}; }
  static Length fill() { return {Kind::Fill, 1}; }
  static Length fixed(float px) { return {Kind::Fixed, px}; }
  static Length portion(float parts) { return {Kind::Portion, parts}; }
  bool operator==(const Length&) const = default;
};

struct Padding {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Padding all(float p) { return {p, p, p, p}; }
  bool operator==(const Padding&) const = default;
};

using TextToMessage = std::function<Message(const std::string&)>;
using BoolToMessage = std::function<Message(bool)>;

struct Element;

struct Text {
  std::string content;
  std::optional<Color> color;
  Length width;
  std::optional<float> line_height;  // times the text size
  std::optional<float> size;         // default text size when none
};

struct Button {
  std::string label;
  std::optional<Message> on_press;  // none: drawn disabled, sends nothing
  bool primary = false;             // primary or secondary style
  Padding padding = Padding::all(5);
  Length width;
};

struct PickList {
  std::vector<std::string> options;
  std::optional<std::string> selected;  // may lie outside `options`
  std::string placeholder;
  Length width;
  Padding padding = Padding::all(5);
  TextToMessage on_select;
};

struct TextInput {
  std::string value;
  std::string placeholder;
  Length width = Length::fill();
  Padding padding = Padding::all(5);
  TextToMessage on_input;  // empty: accepts no input
};

struct Checkbox {
  std::string label;
  bool checked = false;
  float box_size = 16;
  float spacing = 8;
  BoolToMessage on_toggle;  // given the new state
  Length width;
};

struct Image {
  Picture png;
  float width = 0;
  float height = 0;
};

enum class Align { Start, Center, End };

struct Row {
  std::vector<Element> children;
  float spacing = 0;
  Padding padding;
  Length width;
  Align align_y = Align::Start;
};

struct Column {
  std::vector<Element> children;
  float spacing = 0;
  Padding padding;
  Length width;
  Align align_x = Align::Start;
};

struct Container {
  std::vector<Element> child;  // exactly one
  bool center_x = false;
  Length width;
  Padding padding;
};

struct Scrollable {
  std::vector<Element> child;  // exactly one
  Length height = Length::fill();
};

struct Space {
  Length width;
  Length height;
};

struct Element {
  std::variant<Text, Button, PickList, TextInput, Checkbox, Image, Row, Column, Container,
               Scrollable, Space>
      node;

  template <class T>
  Element(T value) : node(std::move(value)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
};

// Shorthands for building trees.
Element text(std::string content);
Element button(std::string label, std::optional<Message> on_press);
Element space(Length width, Length height);
Element vspace(float height);
Element hspace(float width);
Element container(Element child, bool center_x = false, Length width = Length::shrink());
Element scrollable(Element child, Length height = Length::fill());
Row row(std::vector<Element> children, float spacing = 0);
Column column(std::vector<Element> children, float spacing = 0);

// --- Looking into a tree (tests, and the renderer's diagnostics) ---------------------------
// Depth-first, in child order.
void walk(const Element& root, const std::function<void(const Element&)>& visit);
const Button* find_button(const Element& root, std::string_view label);
const Text* find_text(const Element& root, std::string_view content);
const TextInput* find_input(const Element& root, std::string_view placeholder);
const Checkbox* find_checkbox(const Element& root, std::string_view label);
// The pick list with this placeholder, or else whose options contain `option`.
const PickList* find_pick_list(const Element& root, std::string_view placeholder_or_option);
// Every text content in order.
std::vector<std::string> texts(const Element& root);

// What a user action would send.
std::optional<Message> press(const Button& button);
std::optional<Message> type_into(const TextInput& input, const std::string& typed);
std::optional<Message> choose(const PickList& list, const std::string& option);
std::optional<Message> toggle(const Checkbox& box);

}  // namespace velt::ui

// Draws a ui::Element tree with Qt Widgets and keeps the widgets in step with every new tree.
//
// Reconciliation is positional: a node of the same kind at the same place keeps its widget and
// only the properties that differ from the last tree are applied, so a text field being typed
// into keeps its focus and cursor; a node of another kind replaces the widget of that place and
// everything below it. Only user-originated signals are connected (clicked, textActivated,
// textEdited), and signals are blocked while properties are applied, so drawing a tree never
// sends a message.
//
// Pick lists: the mouse wheel over a closed list scrolls the page, never the choice.
//
// A QComboBox whose current index is set to -1 draws its placeholder text. A
// selection outside the options is shown that way, through the placeholder drawn in the normal
// text colour, so it never becomes an option the operator could pick; with no selection the
// real placeholder is drawn in the placeholder colour.
//
// Sizes, paddings and spacings are logical pixels. Length::portion(n) becomes stretch factor n,
// Length::fill() stretch factor 1; a row or column with no filling child packs its children at
// its start. A row, column or container of shrink width that holds a filling child fills too.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "ui/element.hpp"

class QWidget;

namespace velt::ui::qt {

// The application font at the default text size of the views (16 pixels).
inline constexpr int kDefaultTextPixels = 16;
void use_default_text_size();

class Renderer {
 public:
  using Sink = std::function<void(const Message&)>;

  // `sink` receives every message a user action produces.
  explicit Renderer(Sink sink, QWidget* parent = nullptr);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // The widget that holds the drawn tree; it lives as long as the renderer unless its parent
  // deletes it first.
  QWidget* root() const;

  void render(const Element& tree);

  // Counters since construction, for tests and benchmarks.
  struct Stats {
    std::size_t widgets_created = 0;     // every widget built for a node
    std::size_t properties_applied = 0;  // widget property changes
  };
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One line per widget drawn, in layout order, for tests and the --print-window option:
//   label|<text>|#rrggbb     button|<label>|enabled or disabled     pick|<text shown>
//   input|<text>|<placeholder>     checkbox|<label>|checked or unchecked     image|<w>x<h>
std::string describe_widgets(const QWidget& root);

}  // namespace velt::ui::qt

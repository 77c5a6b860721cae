// Driving the real window the way a person does: find a widget by what it shows, click it,
// type into it, pick from a list. Offscreen Qt, real widgets, real input events.
//
// The finders throw when nothing matches, so a missing widget fails the test with its name
// instead of crashing on a null pointer.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <cstddef>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/fixed_clock.hpp"
#include "support/qt_input.hpp"
#include "ui/qt/host.hpp"
#include "update/app.hpp"
#include "update/effects.hpp"
#include "update/startup.hpp"

// The program's embedded pictures live in a static library; this registers them.
inline void velt_register_resources() {
  Q_INIT_RESOURCE(resources);
}

namespace velt::testing {

// The logo the program shows in the settings tab, read from its embedded resource.
inline Picture program_logo() {
  velt_register_resources();
  QFile file(QStringLiteral(":/velt/logo.png"));
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  const QByteArray data = file.readAll();
  return std::make_shared<const Bytes>(data.begin(), data.end());
}

// The program's window over `app`, shown, with the fixed clock.
inline std::unique_ptr<ui::qt::Host> show_window(App app, Link& link, Dialogs& dialogs,
                                                 std::ostream& trace) {
  auto host =
      std::make_unique<ui::qt::Host>(std::move(app), link, dialogs, fixed_local_time, trace);
  host->window().show();
  return host;
}

// The program as `main` starts it: the start-up scan with `extra_ports` offered first, then
// the window over what it found, shown.
// Backups are kept in `backup_folder` (none when empty).
inline std::unique_ptr<ui::qt::Host> start_program(Link& link, Dialogs& dialogs,
                                                   std::ostream& trace,
                                                   std::vector<std::string> extra_ports,
                                                   Picture logo, std::string backup_folder = {}) {
  Effects startup{link, dialogs, fixed_local_time, trace};
  App app = build_app(
      startup, StartupOptions{std::move(extra_ports), std::move(logo), std::move(backup_folder)});
  return show_window(std::move(app), link, dialogs, trace);
}

// --- Finding ---------------------------------------------------------------------------------

// Widgets of type W under `root` that are drawn (the renderer hides what it lets go of).
template <class W>
std::vector<W*> shown(QWidget& root) {
  std::vector<W*> out;
  for (W* w : root.findChildren<W*>()) {
    if (w->isVisibleTo(&root)) out.push_back(w);
  }
  return out;
}

template <class W>
W& only(const std::vector<W*>& found, const std::string& what) {
  if (found.size() != 1) {
    throw std::runtime_error(std::to_string(found.size()) + " widgets match " + what);
  }
  return *found.front();
}

inline QString qs(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Buttons and checkboxes double a literal '&' in their text.
inline QString shown_text(const QAbstractButton& b) {
  return b.text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

inline QPushButton& button(QWidget& root, const std::string& label) {
  std::vector<QPushButton*> found;
  for (auto* b : shown<QPushButton>(root)) {
    if (shown_text(*b) == qs(label)) found.push_back(b);
  }
  return only(found, "button \"" + label + "\"");
}

inline QCheckBox& checkbox(QWidget& root, const std::string& label) {
  std::vector<QCheckBox*> found;
  for (auto* b : shown<QCheckBox>(root)) {
    if (shown_text(*b) == qs(label)) found.push_back(b);
  }
  return only(found, "checkbox \"" + label + "\"");
}

inline QLineEdit& input(QWidget& root, const std::string& placeholder) {
  std::vector<QLineEdit*> found;
  for (auto* e : shown<QLineEdit>(root)) {
    if (e->placeholderText() == qs(placeholder)) found.push_back(e);
  }
  return only(found, "input with placeholder \"" + placeholder + "\"");
}

inline QLabel& label(QWidget& root, const std::string& text) {
  std::vector<QLabel*> found;
  for (auto* l : shown<QLabel>(root)) {
    if (l->text() == qs(text)) found.push_back(l);
  }
  return only(found, "label \"" + text + "\"");
}

inline bool has_label(QWidget& root, const std::string& text) {
  for (auto* l : shown<QLabel>(root)) {
    if (l->text() == qs(text)) return true;
  }
  return false;
}

// The pick list that offers `option`.
inline QComboBox& pick_list(QWidget& root, const std::string& option) {
  std::vector<QComboBox*> found;
  for (auto* c : shown<QComboBox>(root)) {
    if (c->findText(qs(option), Qt::MatchExactly) >= 0) found.push_back(c);
  }
  return only(found, "pick list offering \"" + option + "\"");
}

// What a pick list shows: its current item, or the text drawn in place of one.
inline std::string shown_choice(const QComboBox& c) {
  return (c.currentIndex() >= 0 ? c.currentText() : c.placeholderText()).toStdString();
}

// The control of type W in the same row as the label `text` (an editor row, a user row).
template <class W>
W& beside(QWidget& root, const std::string& text, int which = 0) {
  QWidget* row = label(root, text).parentWidget();
  std::vector<W*> found;
  for (W* w : row->findChildren<W*>(Qt::FindDirectChildrenOnly)) {
    if (w->isVisibleTo(&root)) found.push_back(w);
  }
  if (which < 0 || static_cast<std::size_t>(which) >= found.size()) {
    throw std::runtime_error("no control " + std::to_string(which) + " beside \"" + text + "\"");
  }
  return *found[static_cast<std::size_t>(which)];
}

// --- Acting ----------------------------------------------------------------------------------

// Clicks into the field, goes to its end and types the text one key at a time.
inline void type(QLineEdit& edit, const std::string& text) {
  click(edit);
  key(edit, Qt::Key_End);
  type_keys(edit, qs(text));
}

// Selects everything in the field and types over it.
inline void retype(QLineEdit& edit, const std::string& text) {
  click(edit);
  key(edit, Qt::Key_A, {}, Qt::ControlModifier);
  type_keys(edit, qs(text));
}

// Opens the list, walks to the option with the arrow keys and takes it with Enter.
inline void choose(QComboBox& combo, const std::string& option) {
  const int target = combo.findText(qs(option), Qt::MatchExactly);
  if (target < 0) throw std::runtime_error("the list does not offer \"" + option + "\"");
  combo.showPopup();
  QAbstractItemView* view = combo.view();
  if (!wait_until([&] { return view->isVisible(); }, 2000)) {
    throw std::runtime_error("the list of \"" + option + "\" did not open");
  }
  for (int step = 0; step <= combo.count() && view->currentIndex().row() != target; ++step) {
    key(*view, view->currentIndex().row() < target ? Qt::Key_Down : Qt::Key_Up);
  }
  if (view->currentIndex().row() != target) {
    throw std::runtime_error("cannot reach \"" + option + "\" in the list");
  }
  key(*view, Qt::Key_Return);
  settle();
}

}  // namespace velt::testing

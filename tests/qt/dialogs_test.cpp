// The Qt message boxes and file choosers, answered the way an operator would: by the buttons,
// Enter and Escape; the folders the choosers start in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/qt_input.hpp"
#include "support/temp_folder.hpp"
#include "ui/qt/dialogs.hpp"

namespace velt::ui::qt {
namespace {

// Hands the first modal window that comes up to `act`, once.
class ModalAnswerer {
 public:
  // Polls every 10 ms for a modal window. The timer only fires while an event loop runs, which is
  // the modal loop inside the call under test, so the answerer must exist before that call. It
  // then lives as long as the variable that holds it.
  explicit ModalAnswerer(std::function<void(QWidget&)> act) : act_(std::move(act)) {
    velt::testing::gui();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      // A tick that finds no modal, or one not yet shown, just waits for the next tick; once
      // `done_` is set, every later tick returns here.
      if (modal == nullptr || !modal->isVisible() || done_) return;
      // Set before `act_` runs, so a tick that fires while `act_` spins events, or a second modal,
      // never gets a second answer.
      done_ = true;
      act_(*modal);
    });
    timer_.start();
  }

 private:
  std::function<void(QWidget&)> act_;
  // Owned by the answerer, so polling stops when the answerer is destroyed; a temporary answerer
  // would stop before the dialog opens.
  QTimer timer_;
  bool done_ = false;
};

// Captured inside the modal loop, because the box is gone by the time the blocking call returns
// and the test checks these fields.
struct Seen {
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  // Left as NoButton when the box has no default, since `standardButton` of a null button is
  // NoButton.
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// How the operator answers: a button, or a key pressed where the keyboard focus is.
struct Answer {
  QMessageBox::StandardButton button = QMessageBox::NoButton;
  // A non-zero key takes precedence over `button` in `answer`.
  int key = 0;
};
// These carry no button: which answer Enter or Escape means is left to the box under test.
constexpr Answer kEnter{QMessageBox::NoButton, Qt::Key_Return};
constexpr Answer kEscape{QMessageBox::NoButton, Qt::Key_Escape};
constexpr Answer pressing(QMessageBox::StandardButton b) {
  return {b, 0};
}

// Answers the box and notes what was shown.
ModalAnswerer answer(Answer how, Seen& seen) {
  // `seen` is captured by reference, so it must outlive the returned answerer. The answerer is
  // returned as a prvalue and built in place, so the `this` its timer lambda captured stays valid.
  return ModalAnswerer([how, &seen](QWidget& w) {
    // A reference `dynamic_cast` throws `std::bad_cast` if the first modal is not a message box.
    auto& box = dynamic_cast<QMessageBox&>(w);
    seen = {box.windowTitle(), box.text(), box.icon(), box.standardButtons(),
            box.standardButton(box.defaultButton())};
    if (how.key != 0) {
      // The key goes where an operator's keystroke would land, normally the focused button; it
      // goes to the box itself when nothing has focus.
      QWidget* focus = box.focusWidget();
      velt::testing::key(focus != nullptr ? *focus : box, how.key);
    } else {
      box.button(how.button)->click();
    }
  });
}

// Generic boxes must carry this title; the export question has its own title, checked in
// `ExportModeQuestion`.
const QString kCaption = QString::fromUtf8("Программа настройки устройств VELT, v2.0, 2025");

std::string canonical_path(const QString& path) {
  // `canonicalFilePath` resolves symbolic links and "..", so a temporary folder reached through a
  // link still compares equal. It yields an empty string for a path that does not exist.
  return QFileInfo(path).canonicalFilePath().toStdString();
}
std::string canonical_path(const std::filesystem::path& path) {
  // Goes through UTF-8 so non-ASCII folder names survive the conversion.
  return canonical_path(QString::fromStdString(path_to_utf8(path)));
}

TEST(QtDialogs, Warning) {
  QtDialogs dialogs;
  Seen seen;
  // Made before `show_warning`, which blocks until the box is answered.
  auto answered = answer(pressing(QMessageBox::Ok), seen);
  dialogs.show_warning("Ошибка импорта профиля ячейки");
  EXPECT_EQ(seen.caption, kCaption);
  EXPECT_EQ(seen.text.toStdString(), "Ошибка импорта профиля ячейки");
  EXPECT_EQ(seen.icon, QMessageBox::Warning);
  EXPECT_EQ(seen.buttons, QMessageBox::Ok);
}

// The line starts of `text` laid out in lines `width` pixels wide, as a box's label breaks it.
std::vector<qsizetype> line_starts(const QString& text, int width) {
  // Lays the text out with the application font and word wrapping, then reads where each line
  // begins.
  QTextLayout layout(text, QApplication::font());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  std::vector<qsizetype> starts;
  layout.beginLayout();
  // `createLine` returns an invalid line once all of the text is placed, which ends the loop.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Giving a line its width fixes where it ends, and so where the next line starts.
    line.setLineWidth(width);
    starts.push_back(line.textStart());
  }
  layout.endLayout();
  return starts;
}

// At every width, a port's name stays on one line; a long file path may still wrap at a slash.
TEST(QtDialogs, APortNameIsNeverWrappedAtItsSlash) {
  velt::testing::gui();
  const QString question = QString::fromUtf8(
      "Данные считаны с другого устройства: Office A (/dev/pts/3). Записать их в эту ручку?");
  const QString shown = unbroken_short_paths(question);
  // Removing every joiner gives the question back unchanged, so the only thing added is joiners.
  EXPECT_EQ(QString(shown).remove(kWordJoiner), question);
  // These positions are taken in the shown text, after the joiners are inserted.
  const qsizetype port_start = shown.indexOf(QLatin1Char('('));
  const qsizetype port_end = shown.indexOf(QLatin1Char(')'));
  for (int width = 40; width <= 700; ++width) {
    for (qsizetype start : line_starts(shown, width)) {
      // A line may start at the '(' itself; a start after it and up to the ')' would split the
      // port name.
      EXPECT_FALSE(start > port_start && start <= port_end) << "width " << width;
    }
  }
  const QString path = QString::fromUtf8("/home/operator/Документы/профили/вход/ячейки.json");
  // A long path comes back with no joiners added, so it can still wrap.
  EXPECT_EQ(unbroken_short_paths(path), path);
}

TEST(QtDialogs, Information) {
  QtDialogs dialogs;
  Seen seen;
  auto answered = answer(pressing(QMessageBox::Ok), seen);
  dialogs.show_information("Карта: 04A1B2C3D4E5F6");
  EXPECT_EQ(seen.caption, kCaption);
  EXPECT_EQ(seen.text.toStdString(), "Карта: 04A1B2C3D4E5F6");
  EXPECT_EQ(seen.icon, QMessageBox::Information);
  EXPECT_EQ(seen.buttons, QMessageBox::Ok);
}

// A reflex Enter, like Escape, answers No: the questions guard writes, wipes and replaced files.
TEST(QtDialogs, YesNoIsTrueOnlyForYesAndNoIsTheDefault) {
  struct Case {
    const char* what;
    Answer how;
    bool result;
  };
  for (const Case& c :
       {Case{"Yes", pressing(QMessageBox::Yes), true}, Case{"No", pressing(QMessageBox::No), false},
        Case{"Enter", kEnter, false}, Case{"Escape", kEscape, false}}) {
    // A fresh dialogs object and answerer for each case, because an answerer answers only once.
    QtDialogs dialogs;
    Seen seen;
    auto answered = answer(c.how, seen);
    EXPECT_EQ(dialogs.ask_yes_no("Вы уверены, что хотите очистить все ячейки?"), c.result)
        << c.what;
    EXPECT_EQ(seen.caption, kCaption);
    EXPECT_EQ(seen.icon, QMessageBox::Question);
    EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);
    // This default is why Enter gives false, just as Escape does.
    EXPECT_EQ(seen.default_button, QMessageBox::No);
  }
}

// Neither export answer writes by itself (a chooser comes next), so Enter keeps "Да".
TEST(QtDialogs, ExportModeQuestion) {
  struct Case {
    Answer how;
    ExportMode result;
  };
  for (const Case& c :
       {Case{pressing(QMessageBox::Yes), ExportMode::SingleFile},
        Case{pressing(QMessageBox::No), ExportMode::FilePerCell},
        Case{pressing(QMessageBox::Cancel), ExportMode::Cancelled},
        Case{kEscape, ExportMode::Cancelled}, Case{kEnter, ExportMode::SingleFile}}) {
    QtDialogs dialogs;
    Seen seen;
    auto answered = answer(c.how, seen);
    EXPECT_EQ(dialogs.ask_export_mode(), c.result);
    // This caption differs from `kCaption`.
    EXPECT_EQ(seen.caption.toStdString(), "Экспорт ячеек");
    EXPECT_EQ(seen.text.toStdString(),
              "Экспортировать все ячейки в один файл?\n\n\"Нет\" - отдельные файлы для каждой "
              "ячейки");
    EXPECT_EQ(seen.icon, QMessageBox::Question);
    EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  }
}

TEST(QtDialogs, SaveFileProposesTheNameWithTheFilter) {
  const velt::testing::TempFolder documents;
  const QString target = QString::fromStdString(documents.file("ячейки.json"));
  QString proposed, filter;
  // Reads the filter and the proposed name before `selectFile` replaces the name.
  ModalAnswerer answered([&](QWidget& w) {
    auto& chooser = dynamic_cast<QFileDialog&>(w);
    filter = chooser.selectedNameFilter();
    // If no child has this object name, `proposed` stays empty and the check of the proposed name
    // fails.
    if (auto* name = chooser.findChild<QLineEdit*>("fileNameEdit")) proposed = name->text();
    chooser.selectFile(target);
    static_cast<QDialog&>(chooser).accept();
  });
  // The second argument is the folder the choosers start in the first time.
  QtDialogs dialogs(nullptr, path_to_utf8(documents.path()));
  const auto path = dialogs.save_file("Экспорт", "cell_1.json", FileFilter{"JSON", "json"});
  EXPECT_EQ(proposed, "cell_1.json");
  // A filter of {"JSON", "json"} is shown as "JSON (*.json)".
  EXPECT_EQ(filter, "JSON (*.json)");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, target.toStdString());
}

// Each chooser starts in the folder last used for its kind of file, the documents folder the
// first time, and never in the working folder.
TEST(QtDialogs, ChoosersStartWhereTheirKindOfFileWasLastChosen) {
  using velt::testing::TempFolder;
  const TempFolder documents, working, profiles, journals, usb;
  // The working folder is given its own temporary folder, so a chooser that started there would be
  // detected.
  QDir::setCurrent(QString::fromStdString(path_to_utf8(working.path())));
  QtDialogs dialogs(nullptr, path_to_utf8(documents.path()));
  const FileFilter json{"JSON", "json"};

  // Opens the next chooser, notes the folder it starts in and takes `pick` (a file name inside
  // `into`, or the folder itself for a folder chooser); nothing taken when `into` is null.
  std::string started;
  auto next = [&](const TempFolder* into, const std::string& pick) {
    // Heap-allocated and handed back as a `unique_ptr`, so the answerer never moves and its
    // captured `this` stays valid. `started` is captured by reference, while `into` and `pick` are
    // copied.
    return std::make_unique<ModalAnswerer>([&started, into, pick](QWidget& w) {
      auto& chooser = dynamic_cast<QFileDialog&>(w);
      started = canonical_path(chooser.directory().absolutePath());
      if (into == nullptr) {
        // Rejecting makes the call return nothing and remember no folder.
        chooser.reject();
        return;
      }
      if (pick.empty()) {
        // An empty pick means a folder chooser: entering the folder and accepting takes the folder
        // itself.
        chooser.setDirectory(QString::fromStdString(path_to_utf8(into->path())));
      } else {
        chooser.selectFile(QString::fromStdString(into->file(pick)));
      }
      static_cast<QDialog&>(chooser).accept();
    });
  };

  struct Step {
    const char* what;
    std::function<std::optional<std::string>()> open;
    const TempFolder* expected_start;
    const TempFolder* into;
    std::string pick;
  };
  // Traced: the profile export starts in documents and takes profiles, then the journal export
  // starts in documents and takes journals. The cancelled JSON import and the folder pick both
  // start in profiles, and the pick takes usb. The cancelled journal export starts in journals.
  // The unfiltered import starts in usb, because the last folder taken was usb. The profile export
  // then starts in usb. The exchange log starts in documents, so two saves without a filter still
  // keep separate folders.
  const std::vector<Step> steps = {
      {"first profile export", [&] { return dialogs.save_file("", "cell_1.json", json); },
       &documents, &profiles, "cell_1.json"},
      {"first journal export",
       [&] {
         return dialogs.save_file("Сохранение журнала событий", "journal_1.csv", std::nullopt);
       },
       &documents, &journals, "journal_1.csv"},
      {"a profile import", [&] { return dialogs.open_file("", json); }, &profiles, nullptr, ""},
      {"the per-cell export's folder", [&] { return dialogs.pick_folder(json); }, &profiles, &usb,
       ""},
      {"the next journal export",
       [&] {
         return dialogs.save_file("Сохранение журнала событий", "journal_2.csv", std::nullopt);
       },
       &journals, nullptr, ""},
      {"an import without a filter: the last folder of any kind",
       [&] { return dialogs.open_file("Импортировать настройки", std::nullopt); }, &usb, nullptr,
       ""},
      {"the next profile export", [&] { return dialogs.save_file("", "all_cells.json", json); },
       &usb, nullptr, ""},
      {"first exchange log save",
       [&] {
         return dialogs.save_file("Сохранение журнала обмена", "exchange_log.txt", std::nullopt);
       },
       &documents, nullptr, ""},
  };
  for (const Step& step : steps) {
    started.clear();
    // The answerer is replaced each iteration, before the step's call blocks on its chooser.
    auto answered = next(step.into, step.pick);
    const auto chosen = step.open();
    EXPECT_EQ(started, canonical_path(step.expected_start->path())) << step.what;
    EXPECT_NE(started, canonical_path(working.path())) << step.what;
    // A result comes back exactly when the step took something.
    EXPECT_EQ(chosen.has_value(), step.into != nullptr) << step.what;
  }
}

TEST(QtDialogs, CancelledChoosersGiveNothing) {
  QtDialogs dialogs;
  for (int kind = 0; kind < 2; ++kind) {
    // Inside the loop, so each kind of chooser gets its own one-shot answerer.
    ModalAnswerer answered([](QWidget& w) { dynamic_cast<QFileDialog&>(w).reject(); });
    EXPECT_EQ(kind == 0 ? dialogs.open_file("", std::nullopt) : dialogs.pick_folder(std::nullopt),
              std::nullopt);
  }
}

TEST(QtDialogs, WaitBoxOkOnlyHidesIt) {
  velt::testing::gui();
  QtDialogs dialogs;
  // Returns with the box already shown and not modal, so the test goes on without an answerer.
  auto box = dialogs.show_wait_window();
  // Relies on the returned box being a `QtWaitBox`.
  QDialog* d = static_cast<QtWaitBox&>(*box).dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isVisible());
  EXPECT_FALSE(d->isModal());
  // Clicks the first push button found in the dialog, expected to be its OK.
  d->findChild<QPushButton*>()->click();
  EXPECT_FALSE(d->isVisible());
  box->progress(3, 10);  // a hidden box stays hidden
  EXPECT_FALSE(d->isVisible());
  box->close();
  // A second `close` is accepted, and afterwards `dialog()` reports nullptr.
  box->close();
  EXPECT_EQ(static_cast<QtWaitBox&>(*box).dialog(), nullptr);
}

}  // namespace
}  // namespace velt::ui::qt

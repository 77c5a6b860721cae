// The Qt message boxes and file choosers, answered the way an operator would.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

#include "support/qt_input.hpp"
#include "ui/qt/dialogs.hpp"

namespace velt::ui::qt {
namespace {

// Hands the first modal window that comes up to `act`, once.
class ModalAnswerer {
 public:
  explicit ModalAnswerer(std::function<void(QWidget&)> act) : act_(std::move(act)) {
    velt::testing::gui();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || !modal->isVisible() || done_) return;
      done_ = true;
      act_(*modal);
    });
    timer_.start();
  }

 private:
  std::function<void(QWidget&)> act_;
  QTimer timer_;
  bool done_ = false;
};

struct Seen {
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

// Presses `button` (or closes the box with Escape when it is NoButton) and notes what was shown.
ModalAnswerer press(QMessageBox::StandardButton button, Seen& seen) {
  return ModalAnswerer([button, &seen](QWidget& w) {
    auto& box = dynamic_cast<QMessageBox&>(w);
    seen = {box.windowTitle(), box.text(), box.icon(), box.standardButtons()};
    if (button == QMessageBox::NoButton) {
      velt::testing::key(box, Qt::Key_Escape);
    } else {
      box.button(button)->click();
    }
  });
}

TEST(QtDialogs, Warning) {
  QtDialogs dialogs;
  Seen seen;
  auto answer = press(QMessageBox::Ok, seen);
  dialogs.show_warning("Ошибка импорта профиля ячейки");
  EXPECT_EQ(seen.caption, "");
  EXPECT_EQ(seen.text.toStdString(), "Ошибка импорта профиля ячейки");
  EXPECT_EQ(seen.icon, QMessageBox::Warning);
  EXPECT_EQ(seen.buttons, QMessageBox::Ok);
}

TEST(QtDialogs, Information) {
  QtDialogs dialogs;
  Seen seen;
  auto answer = press(QMessageBox::Ok, seen);
  dialogs.show_information("Карта: 04A1B2C3D4E5F6");
  EXPECT_EQ(seen.caption, "");
  EXPECT_EQ(seen.text.toStdString(), "Карта: 04A1B2C3D4E5F6");
  EXPECT_EQ(seen.icon, QMessageBox::Information);
  EXPECT_EQ(seen.buttons, QMessageBox::Ok);
}

TEST(QtDialogs, YesNoIsTrueOnlyForYes) {
  struct Case {
    QMessageBox::StandardButton pressed;
    bool result;
  };
  for (const Case& c : {Case{QMessageBox::Yes, true}, Case{QMessageBox::No, false},
                        Case{QMessageBox::NoButton, false}}) {
    QtDialogs dialogs;
    Seen seen;
    auto answer = press(c.pressed, seen);
    EXPECT_EQ(dialogs.ask_yes_no("Вы уверены, что хотите очистить все ячейки?"), c.result);
    EXPECT_EQ(seen.caption, "");
    EXPECT_EQ(seen.icon, QMessageBox::Question);
    EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);
  }
}

TEST(QtDialogs, ExportModeQuestion) {
  struct Case {
    QMessageBox::StandardButton pressed;
    ExportMode result;
  };
  for (const Case& c : {Case{QMessageBox::Yes, ExportMode::SingleFile},
                        Case{QMessageBox::No, ExportMode::FilePerCell},
                        Case{QMessageBox::Cancel, ExportMode::Cancelled},
                        Case{QMessageBox::NoButton, ExportMode::Cancelled}}) {
    QtDialogs dialogs;
    Seen seen;
    auto answer = press(c.pressed, seen);
    EXPECT_EQ(dialogs.ask_export_mode(), c.result);
    EXPECT_EQ(seen.caption.toStdString(), "Экспорт ячеек");
    EXPECT_EQ(seen.text.toStdString(),
              "Экспортировать все ячейки в один файл?\n\n\"Нет\" - отдельные файлы для каждой "
              "ячейки");
    EXPECT_EQ(seen.icon, QMessageBox::Question);
    EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  }
}

TEST(QtDialogs, SaveFileProposesTheNameWithTheFilter) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir::setCurrent(dir.path());
  const QString target = dir.filePath(QString::fromUtf8("ячейки.json"));
  QString proposed, filter;
  ModalAnswerer answer([&](QWidget& w) {
    auto& chooser = dynamic_cast<QFileDialog&>(w);
    filter = chooser.selectedNameFilter();
    if (auto* name = chooser.findChild<QLineEdit*>("fileNameEdit")) proposed = name->text();
    chooser.selectFile(target);
    static_cast<QDialog&>(chooser).accept();
  });
  QtDialogs dialogs;
  const auto path = dialogs.save_file("Экспорт", "cell_1.json", FileFilter{"JSON", "json"});
  EXPECT_EQ(proposed, "cell_1.json");
  EXPECT_EQ(filter, "JSON (*.json)");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, target.toStdString());
}

TEST(QtDialogs, CancelledChoosersGiveNothing) {
  QtDialogs dialogs;
  for (int kind = 0; kind < 2; ++kind) {
    ModalAnswerer answer([](QWidget& w) { dynamic_cast<QFileDialog&>(w).reject(); });
    EXPECT_EQ(kind == 0 ? dialogs.open_file("", std::nullopt) : dialogs.pick_folder(),
              std::nullopt);
  }
}

TEST(QtDialogs, WaitBoxOkOnlyHidesIt) {
  velt::testing::gui();
  QtDialogs dialogs;
  auto box = dialogs.show_wait_window();
  QDialog* d = static_cast<QtWaitBox&>(*box).dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isVisible());
  EXPECT_FALSE(d->isModal());
  d->findChild<QPushButton*>()->click();
  EXPECT_FALSE(d->isVisible());
  box->progress(3, 10);  // a hidden box stays hidden
  EXPECT_FALSE(d->isVisible());
  box->close();
  box->close();
  EXPECT_EQ(static_cast<QtWaitBox&>(*box).dialog(), nullptr);
}

}  // namespace
}  // namespace velt::ui::qt

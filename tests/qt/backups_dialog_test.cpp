// The list of automatic backups as the operator meets it: the connected handle's backups
// first, every backup one tick away, "Открыть" and "Показать в папке".
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <string>
#include <vector>

#include "support/qt_input.hpp"
#include "ui/qt/backups_dialog.hpp"
#include "ui/qt/dialogs.hpp"

namespace velt::ui::qt {
namespace {

using velt::testing::click;

// The fields no test varies are fixed. The 32768 is what the table's last column shows as "32768
// байт".
backups::Entry entry(const std::string& file, const std::string& text, const std::string& port,
                     const std::string& time) {
  return backups::Entry{file, text, "KV-L", port, time, 32768, "h"};
}

// Newest first, as the window hands them over.
const std::vector<backups::Entry> kEntries = {
    entry("c.bin", "Склад", "COM3", "2025-03-21 14:05:09"),
    entry("b.bin", "Вход", "COM1", "2025-03-20 10:00:00"),
    entry("a.bin", "Склад", "COM3", "2025-03-19 09:00:00"),
};

// Every cell of row r must hold an item, since each one is dereferenced.
std::vector<std::string> row(QTableWidget& table, int r) {
  std::vector<std::string> out;
  for (int c = 0; c < table.columnCount(); ++c)
    out.push_back(table.item(r, c)->text().toStdString());
  return out;
}

struct Shown {
  std::string folder;
  std::optional<std::string> file;
  int calls = 0;
};

TEST(BackupsDialog, ShowsTheConnectedHandleFirstAndOpensTheChosenBackup) {
  velt::testing::gui();
  Shown shown;
  BackupsDialog dialog(kEntries, backups::Handle{"Склад", "COM3"}, "/data/backups",
                       [&](const std::string& folder, const std::optional<std::string>& file) {
                         // calls counts up from the previous record, so a second call would show
                         // 2.
                         shown = {folder, file, shown.calls + 1};
                       });
  dialog.show();
  QTableWidget& table = dialog.table();
  EXPECT_TRUE(dialog.only_connected().isChecked());
  // Only c.bin and a.bin match Склад on COM3, newest first. "2025-03-21 14:05:09" is shown as
  // "21.03.2025 14:05", without the seconds.
  ASSERT_EQ(table.rowCount(), 2);
  EXPECT_EQ(row(table, 0),
            (std::vector<std::string>{"21.03.2025 14:05", "Склад", "COM3", "32768 байт"}));
  EXPECT_EQ(row(table, 1)[0], "19.03.2025 09:00");

  // Unticking shows all three in the order handed over, so b.bin becomes row 1.
  click(dialog.only_connected());
  ASSERT_EQ(table.rowCount(), 3);
  EXPECT_EQ(row(table, 1),
            (std::vector<std::string>{"20.03.2025 10:00", "Вход", "COM1", "32768 байт"}));

  table.selectRow(1);
  // The button passes the folder and the selected backup's path, built by backups::backup_path for
  // kEntries[1].
  click(dialog.show_button());
  EXPECT_EQ(shown.calls, 1);
  EXPECT_EQ(shown.folder, "/data/backups");
  EXPECT_EQ(shown.file, backups::backup_path("/data/backups", kEntries[1]));
  EXPECT_TRUE(dialog.isVisible()) << "the list stays open beside the folder";

  click(dialog.open_button());
  // chosen() is the position in the entries given, here 1 because every row is shown in their
  // order.
  EXPECT_EQ(dialog.chosen(), std::optional<std::size_t>(1));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(BackupsDialog, WithoutAConnectedHandleEveryBackupIsShownAndAnEmptyListOpensNothing) {
  velt::testing::gui();
  BackupsDialog all(kEntries, std::nullopt, "/data/backups", {});
  EXPECT_FALSE(all.only_connected().isChecked());
  // With no handle the box cannot be ticked, so every backup stays visible.
  EXPECT_FALSE(all.only_connected().isEnabled());
  EXPECT_EQ(all.table().rowCount(), 3);

  BackupsDialog none({}, backups::Handle{"Склад", "COM3"}, "/data/backups", {});
  EXPECT_EQ(none.table().rowCount(), 0);
  EXPECT_FALSE(none.open_button().isEnabled());
  EXPECT_FALSE(none.chosen());
}

TEST(BackupsDialog, TheProgramsListAnswersWithThePositionOpened) {
  velt::testing::gui();
  QtDialogs dialogs;
  // choose_backup returns only once the list closes. So this timer fires while it runs, finds the
  // visible BackupsDialog among the top-level widgets and opens row 1.
  QTimer::singleShot(50, [] {
    BackupsDialog* list = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && dynamic_cast<BackupsDialog*>(w)) list = dynamic_cast<BackupsDialog*>(w);
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->windowTitle().toStdString(), kBackupsCaption);
    list->table().selectRow(1);
    list->open_button().click();
  });
  // With the filter on, row 1 is a.bin, so the answer is its position in kEntries, 2, not the row
  // number.
  EXPECT_EQ(dialogs.choose_backup(kEntries, backups::Handle{"Склад", "COM3"}, "/data/backups"),
            std::optional<std::size_t>(2));
}

}  // namespace
}  // namespace velt::ui::qt

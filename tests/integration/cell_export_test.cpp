// The per-cell export as an operator meets it: the window on Qt's offscreen platform, cells
// made in the editor of a simulated reader on a pseudo-terminal, a real folder. Only the
// dialogs are answered by a script.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/kvr_device.hpp"
#include "support/served_window.hpp"
#include "support/temp_folder.hpp"
#include "utils/kv_r/cells/profile.hpp"

namespace velt {
namespace {

namespace fs = std::filesystem;
using namespace velt::testing;

// Serves the window on a simulated KV-R reader and gives each test a temporary folder, whose
// listing shows what the export wrote.
class CellExportWindow : public ServedWindowTest<sim::KvRDevice> {
 protected:
  void SetUp() override { start(std::make_shared<sim::KvRDevice>()); }

  template <class W>
  W& field(const std::string& text) {
    return beside<W>(window(), text);
  }

  // Names only the folder's top-level entries, as UTF-8 in a sorted set, so the checks hold
  // whatever order the directory yields.
  std::set<std::string> listing() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      names.insert(path_to_utf8(entry.path().filename()));
    }
    return names;
  }

  TempFolder folder_;
};

TEST_F(CellExportWindow, DoorDoorAndNulIntoAFolderHoldingDoorAskFirstAndWriteThreeFiles) {
  const std::vector<std::string> names = {"Door", "door", "NUL"};
  // Each pass adds a cell, opens its editor through the numbered button (1, 2, 3), and sets the
  // type and name; settle lets the edits reach the cell before the next one.
  for (std::size_t i = 0; i < names.size(); ++i) {
    press("Добавить ячейку");
    press(std::to_string(i + 1));
    choose(field<QComboBox>("Тип идентификатора"), "125 кГц");
    type(field<QLineEdit>("Имя ячейки"), names[i]);
    settle();
  }
  const auto cells = host_->app().cells;
  ASSERT_EQ(cells.size(), 3u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(cells[i].name, names[i]);

  // This file takes the name the first cell exports under, so the export must ask before replacing
  // it.
  const fs::path existing = folder_.path() / path_from_utf8("Door-125_кГц.json");
  ASSERT_TRUE(write_file_atomically(path_to_utf8(existing), std::string("someone else's"),
                                    FileAccess::Default));

  // Answered No: nothing is written.
  dialogs_.export_mode_answers = {ExportMode::FilePerCell};
  // No yes/no answer is queued, so the replace question is answered No.
  dialogs_.paths = {path_to_utf8(folder_.path())};
  press("Экспорт всех ячеек");
  const std::vector<std::string> question = {
      "В выбранной папке уже есть файлы с такими именами:\n\nDoor-125_кГц.json\n\nЗаменить их?"};
  EXPECT_EQ(dialogs_.questions, question);
  // The refusal leaves the folder exactly as it was: only the other file, its content untouched.
  EXPECT_EQ(listing(), std::set<std::string>{"Door-125_кГц.json"});
  EXPECT_EQ(slurp(existing), "someone else's");

  // Answered Yes: three distinct files, the old one replaced.
  dialogs_.questions.clear();
  dialogs_.export_mode_answers = {ExportMode::FilePerCell};
  dialogs_.paths = {path_to_utf8(folder_.path())};
  dialogs_.yes_no_answers = {true};
  press("Экспорт всех ячеек");
  EXPECT_EQ(dialogs_.questions, question);
  EXPECT_TRUE(dialogs_.warnings.empty());
  // "door" differs from "Door" only in case, so it gets a " (2)" suffix to stay apart on
  // case-insensitive file systems; "NUL" keeps its plain name.
  EXPECT_EQ(listing(), (std::set<std::string>{"Door-125_кГц.json", "door-125_кГц (2).json",
                                              "NUL-125_кГц.json"}));
  EXPECT_EQ(slurp(existing), kvr::cell_document(cells[0]));
  EXPECT_EQ(slurp(folder_.path() / path_from_utf8("door-125_кГц (2).json")),
            kvr::cell_document(cells[1]));
  EXPECT_EQ(slurp(folder_.path() / path_from_utf8("NUL-125_кГц.json")),
            kvr::cell_document(cells[2]));
}

}  // namespace
}  // namespace velt

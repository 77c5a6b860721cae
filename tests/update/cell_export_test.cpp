// The per-cell export into a real folder, sent through the update step as the window sends
// it: distinct names within the export, and one question before any file is replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_dialogs.hpp"
#include "support/fake_serial.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_folder.hpp"
#include "update/update.hpp"
#include "utils/kv_r/cells/profile.hpp"

namespace velt {
namespace {

namespace fs = std::filesystem;
using IdKind = kvr::IdentifierType::Kind;
using testing::make_symlink;
using testing::slurp;

// A 125 kHz cell named `name`; the test names differ only in letter case or look like device
// names.
kvr::WriteCellData door(const std::string& name) {
  kvr::WriteCellData cell;
  cell.identifier_type = kvr::IdentifierType{IdKind::Khz125};
  cell.specific = kvr::Khz125Data{};
  cell.name = name;
  return cell;
}

// A set, so the comparison ignores the directory's order; names are converted to UTF-8 so Cyrillic
// compares as written.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(path_to_utf8(entry.path().filename()));
  }
  return names;
}

// The cells are numbered 0 to 2 in list order. "Door" and "door" differ only in case, so the
// second is written with " (2)"; "NUL.txt" is written with a leading underscore.
class PerCellExport : public ::testing::Test {
 protected:
  PerCellExport() {
    app.device_kind = DeviceKind::KvR;
    app.cells = {door("Door"), door("door"), door("NUL.txt")};
    for (std::size_t i = 0; i < app.cells.size(); ++i) {
      app.cells[i].cell_number = static_cast<std::uint8_t>(i);
    }
  }
  // Queues the answers the dialogs will give, per-cell mode and then the folder, and sends the
  // export through `update` just as the window does.
  void export_into(const fs::path& chosen) {
    dialogs.export_mode_answers = {ExportMode::FilePerCell};
    dialogs.paths = {path_to_utf8(chosen)};
    update(app, msg::KvR{kvr::ExportAllCells{}}, fx);
  }
  std::string file(const std::string& name) { return slurp(folder.path() / path_from_utf8(name)); }

  // The order of these members matters: `link` refers to `backend`, and `fx` refers to `link`,
  // `dialogs` and `trace`, and members are built in the order they are declared.
  testing::FakeBackend backend;
  Link link{backend};
  testing::FakeDialogs dialogs;
  std::ostringstream trace;
  Effects fx{link, dialogs, testing::fixed_local_time, trace};
  App app;
  testing::TempFolder folder;
};

// With no name taken, nothing is asked or warned about, and each file holds exactly the document
// of its cell.
TEST_F(PerCellExport, IntoAFreeFolderWritesDistinctNamesWithoutAQuestion) {
  export_into(folder.path());
  EXPECT_TRUE(dialogs.questions.empty());
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(listing(folder.path()),
            (std::set<std::string>{"Door-125_кГц.json", "door-125_кГц (2).json",
                                   "_NUL.txt-125_кГц.json"}));
  EXPECT_EQ(file("Door-125_кГц.json"), kvr::cell_document(app.cells[0]));
  EXPECT_EQ(file("door-125_кГц (2).json"), kvr::cell_document(app.cells[1]));
  EXPECT_EQ(file("_NUL.txt-125_кГц.json"), kvr::cell_document(app.cells[2]));
}

TEST_F(PerCellExport, NamesTakenInTheFolderAreAskedAboutOnceAndNoWritesNothing) {
  // Two of the names are taken: one by a file, one by a link that leads nowhere.
  ASSERT_TRUE(write_file_atomically(folder.file("Door-125_кГц.json"), std::string("old"),
                                    FileAccess::Default));
  // The second taken name is a link to a missing target, so a check for an existing file that
  // follows links would miss it.
  if (!make_symlink(folder.path() / "gone",
                    folder.path() / path_from_utf8("_NUL.txt-125_кГц.json")))
    GTEST_SKIP() << "symbolic links cannot be made here";
  const std::set<std::string> before = listing(folder.path());

  // No answer is queued, so the single question listing both names leaves the folder exactly as it
  // was.
  export_into(folder.path());
  EXPECT_EQ(dialogs.questions,
            std::vector<std::string>{"В выбранной папке уже есть файлы с такими именами:\n\n"
                                     "Door-125_кГц.json\n_NUL.txt-125_кГц.json\n\n"
                                     "Заменить их?"});
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(listing(folder.path()), before);
  EXPECT_EQ(file("Door-125_кГц.json"), "old");

  dialogs.questions.clear();
  dialogs.yes_no_answers = {true};
  // After agreeing, the dangling link is replaced by a regular file in its place, and its target
  // is not created, so the write did not follow the link.
  export_into(folder.path());
  EXPECT_EQ(dialogs.questions.size(), 1u);
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(listing(folder.path()),
            (std::set<std::string>{"Door-125_кГц.json", "door-125_кГц (2).json",
                                   "_NUL.txt-125_кГц.json"}));
  EXPECT_EQ(file("Door-125_кГц.json"), kvr::cell_document(app.cells[0]));
  EXPECT_TRUE(fs::is_regular_file(
      fs::symlink_status(folder.path() / path_from_utf8("_NUL.txt-125_кГц.json"))));
  EXPECT_FALSE(fs::exists(folder.path() / "gone"));
}

}  // namespace
}  // namespace velt

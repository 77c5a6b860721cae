// Who may read the files the program writes: files that carry PINs or keys are the owner's
// alone, whether they are new or replace a file that was readable by others; the rest get the
// system's defaults. Sent through the update step as the window sends them, into a real folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_dialogs.hpp"
#include "support/fake_serial.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_folder.hpp"
#include "update/update.hpp"
#include "utils/kv_r/cells/cell.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velt {
namespace {

namespace fs = std::filesystem;
using IdKind = kvr::IdentifierType::Kind;

// A DESFire cell with a key and a name; its per-cell file is named after the cell name and type.
kvr::WriteCellData keyed_cell() {
  kvr::WriteCellData cell;
  cell.identifier_type = kvr::IdentifierType{IdKind::MifareDesfire};
  kvr::MifareDesfireData d;
  d.key = "00112233445566778899AABBCCDDEEFF";
  cell.specific = d;
  cell.name = "Вход";
  return cell;
}

// An unnamed 125 kHz cell with no key; in first position its per-cell file is
// "cell_1_125_кГц.json".
kvr::WriteCellData plain_cell() {
  kvr::WriteCellData cell;
  cell.identifier_type = kvr::IdentifierType{IdKind::Khz125};
  cell.specific = kvr::Khz125Data{};
  return cell;
}

class FileAccessTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  void SetUp() override {
    GTEST_SKIP() << "Windows keeps its default permissions";
  }
#else
  // A known umask, so the default permissions are known: 0644.
  void SetUp() override {
    // With umask 022, a file created with mode 0666 gets 0644, which is kDefault. The old mask is
    // restored in TearDown so that other tests keep theirs.
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
  }
  mode_t saved_umask_ = 0;
#endif

  // Masked with `all` so only the nine permission bits are compared.
  fs::perms permissions(const std::string& name) {
    return fs::status(folder.path() / path_from_utf8(name)).permissions() & fs::perms::all;
  }

  // Declared in dependency order: `link` refers to `backend`, and `fx` refers to `link`, `dialogs`
  // and `trace`.
  testing::FakeBackend backend;
  Link link{backend};
  testing::FakeDialogs dialogs;
  std::ostringstream trace;
  Effects fx{link, dialogs, testing::fixed_local_time, trace};
  testing::TempFolder folder;
};

// 0600, expected for files that carry PINs or keys.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
// 0644, the default under the umask set above.
constexpr fs::perms kDefault = kOwnerOnly | fs::perms::group_read | fs::perms::others_read;

TEST_F(FileAccessTest, FilesWithPinsOrKeysAreTheOwnersAlone) {
  struct Case {
    const char* what;
    DeviceKind kind;
    std::vector<kvr::WriteCellData> cells;
    Message message;
    std::vector<ExportMode> modes;
    const char* file;  // chosen in the save dialog, or written into the chosen folder
    fs::perms expected;
  };
  const Case cases[] = {
      {"users (PINs)",
       DeviceKind::KvL,
       {},
       msg::KvL{kvl::ExportCards{}},
       {},
       "users.velt",
       kOwnerOnly},
      {"settings (administrator PIN)",
       DeviceKind::KvL,
       {},
       msg::KvL{kvl::ExportSettings{}},
       {},
       "settings.velt",
       kOwnerOnly},
      {"journal", DeviceKind::KvL, {}, msg::KvL{kvl::ExportJournal{}}, {}, "journal.csv", kDefault},
      {"cell with a key",
       DeviceKind::KvR,
       {keyed_cell()},
       msg::KvR{kvr::ExportCell{0}},
       {},
       "cell.json",
       kOwnerOnly},
      {"cell without a key",
       DeviceKind::KvR,
       {plain_cell()},
       msg::KvR{kvr::ExportCell{0}},
       {},
       "cell.json",
       kDefault},
      {"all cells, one with a key",
       DeviceKind::KvR,
       {plain_cell(), keyed_cell()},
       msg::KvR{kvr::ExportAllCells{}},
       {ExportMode::SingleFile},
       "all.json",
       kOwnerOnly},
      {"all cells, none with a key",
       DeviceKind::KvR,
       {plain_cell(), plain_cell()},
       msg::KvR{kvr::ExportAllCells{}},
       {ExportMode::SingleFile},
       "all.json",
       kDefault},
      {"per cell, the one with a key",
       DeviceKind::KvR,
       {plain_cell(), keyed_cell()},
       msg::KvR{kvr::ExportAllCells{}},
       {ExportMode::FilePerCell},
       "Вход-MIFARE_DESFire.json",
       kOwnerOnly},
      {"per cell, the one without",
       DeviceKind::KvR,
       {plain_cell(), keyed_cell()},
       msg::KvR{kvr::ExportAllCells{}},
       {ExportMode::FilePerCell},
       "cell_1_125_кГц.json",
       kDefault},
  };
  // The second pass first leaves an existing file with mode 0664, to show that a replaced file
  // does not keep the old file's wider access.
  for (const bool replacing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (replacing ? ", replacing a readable file" : ""));
      const fs::path file = folder.path() / path_from_utf8(c.file);
      // Clears what the previous case or pass left behind, so the first pass always writes a new
      // file.
      fs::remove(file);
      if (replacing) {
        ASSERT_TRUE(
            write_file_atomically(path_to_utf8(file), std::string("old"), FileAccess::Default));
        fs::permissions(file, kDefault | fs::perms::group_write);
      }
      App app;
      app.memory_image = initial_memory_image();
      app.option_lists = initial_option_lists();
      app.device_kind = c.kind;
      app.cells = c.cells;
      // A fresh fake for each case, so queued answers and recorded warnings do not carry over.
      dialogs = testing::FakeDialogs{};
      dialogs.export_mode_answers.assign(c.modes.begin(), c.modes.end());
      // In per-cell mode the chooser returns the folder and the file name comes from the cell;
      // otherwise it returns the file itself.
      const bool per_cell = !c.modes.empty() && c.modes[0] == ExportMode::FilePerCell;
      dialogs.paths = {per_cell ? path_to_utf8(folder.path()) : path_to_utf8(file)};
      dialogs.yes_no_answers = {true};  // replacing is allowed

      update(app, c.message, fx);

      EXPECT_TRUE(dialogs.warnings.empty());
      // Checks that the file was rewritten, so the permissions checked next belong to the new
      // file.
      EXPECT_NE(testing::slurp(file), "old");
      EXPECT_EQ(permissions(c.file), c.expected);
    }
  }
}

}  // namespace
}  // namespace velt

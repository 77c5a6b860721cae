// Where the file choosers start: the kind of a file from its name, and the folder remembered
// for each kind, with the documents folder the first time.
#include "update/file_folders.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velt {
namespace {

TEST(FileKind, IsTheLowerCaseExtension) {
  struct Case {
    const char* name;
    const char* kind;
  };
  for (const Case& c : {
           Case{"cards_Склад_2025-03-21_14-05-09.velt", ".velt"}, Case{"SETTINGS.VELT", ".velt"},
           Case{"journal_2025-03-21_14-05-09.csv", ".csv"}, Case{"Door-125_кГц (2).JSON", ".json"},
           Case{"exchange_log.txt", ".txt"}, Case{"archive.tar.gz", ".gz"},
           Case{"no_extension", ""}, Case{".profile", ""}, Case{"", ""},
           Case{"C:\\Данные.v1\\cards", ""}, Case{"/home/a.b/journal.csv", ".csv"},
           Case{"Склад.ПРОФИЛЬ", ".ПРОФИЛЬ"},  // only ASCII letters are folded
       }) {
    EXPECT_EQ(file_kind(c.name), c.kind) << c.name;
  }
}

TEST(FileKind, OfAFilter) {
  EXPECT_EQ(filter_kind(FileFilter{"JSON", "json"}), ".json");
  EXPECT_EQ(filter_kind(FileFilter{"Профили", "JSON"}), ".json");
  EXPECT_EQ(filter_kind(std::nullopt), "");
  EXPECT_EQ(filter_kind(FileFilter{"Все", ""}), "");
}

TEST(FileFolders, EachKindStartsWhereItWasLastChosenElseInDocuments) {
  FileFolders folders("/home/op/Документы");
  EXPECT_EQ(folders.start_folder(".velt"), "/home/op/Документы");
  EXPECT_EQ(folders.start_folder(""), "/home/op/Документы");

  folders.remember(".velt", "/media/usb/Ручки");
  EXPECT_EQ(folders.start_folder(".velt"), "/media/usb/Ручки");
  EXPECT_EQ(folders.start_folder(".csv"), "/home/op/Документы") << "another kind: first time";
  EXPECT_EQ(folders.start_folder(""), "/media/usb/Ручки") << "no kind: the last folder of any";

  folders.remember(".csv", "/home/op/Журналы");
  folders.remember(".velt", "/media/usb/Ручки/Склад");
  EXPECT_EQ(folders.start_folder(".velt"), "/media/usb/Ручки/Склад");
  EXPECT_EQ(folders.start_folder(".csv"), "/home/op/Журналы");
  EXPECT_EQ(folders.start_folder(""), "/media/usb/Ручки/Склад");

  // A chooser without a kind moves only the "any" folder; an empty folder changes nothing.
  folders.remember("", "/tmp/import");
  folders.remember(".csv", "");
  EXPECT_EQ(folders.start_folder(""), "/tmp/import");
  EXPECT_EQ(folders.start_folder(".csv"), "/home/op/Журналы");
  EXPECT_EQ(folders.start_folder(".velt"), "/media/usb/Ручки/Склад");
}

}  // namespace
}  // namespace velt

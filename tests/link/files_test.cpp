// Whole-file writing into real folders, and the rules for proposed file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "utils/files.hpp"

namespace velt {
namespace {

namespace fs = std::filesystem;
using testing::make_symlink;
using testing::slurp;
using testing::TempFolder;

ByteView view(const std::string& text) {
  return {reinterpret_cast<const Byte*>(text.data()), text.size()};
}

// Hands out the given numbers in order, then keeps repeating the last one.
RandomSource sequence(std::deque<std::uint32_t> numbers) {
  return [numbers]() mutable {
    const std::uint32_t n = numbers.front();
    if (numbers.size() > 1) numbers.pop_front();
    return n;
  };
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(path_to_utf8(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Someone who may write into the folder has put a link where the next temporary file would go:
// to a file of theirs that would receive the contents, or to a name that does not exist yet
// and would be created through the link. The write goes to another temporary name instead.
TEST(AtomicWrite, PlantedLinkAtTheTemporaryNameIsNeitherFollowedNorFatal) {
  for (const bool victim_exists : {true, false}) {
    SCOPED_TRACE(victim_exists ? "link to a file" : "dangling link");
    TempFolder folder;
    const fs::path victim = folder.path() / "victim.txt";
    if (victim_exists) {
      ASSERT_TRUE(
          write_file_atomically(path_to_utf8(victim), std::string("theirs"), FileAccess::Default));
    }
    const fs::path planted = folder.path() / path_from_utf8(temporary_file_name("all.json", 17));
    if (!make_symlink(victim, planted)) GTEST_SKIP() << "symbolic links cannot be made here";

    const std::string target = folder.file("all.json");
    const auto written =
        write_file_atomically(target, view("keys"), FileAccess::OwnerOnly, sequence({17, 42}));
    ASSERT_TRUE(written.has_value()) << written.error();

    EXPECT_EQ(slurp(target), "keys");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));
    EXPECT_EQ(fs::read_symlink(planted), victim);
    if (victim_exists) {
      EXPECT_EQ(slurp(victim), "theirs");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    }
    // Nothing else is left behind: the link stays theirs, our temporary file is gone.
    std::vector<std::string> expected = {"all.json", path_to_utf8(planted.filename())};
    if (victim_exists) expected.push_back("victim.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(folder.path()), expected);
  }
}

TEST(AtomicWrite, ANameThatStaysTakenEndsTheWriteWithoutTouchingAnything) {
  TempFolder folder;
  const std::string target = folder.file("users.velt");
  ASSERT_TRUE(write_file_atomically(target, std::string("old"), FileAccess::Default));
  const std::string taken = folder.file(temporary_file_name("users.velt", 5));
  ASSERT_TRUE(write_file_atomically(taken, std::string("someone's"), FileAccess::Default));

  EXPECT_FALSE(
      write_file_atomically(target, view("new"), FileAccess::Default, sequence({5})).has_value());
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(slurp(taken), "someone's");
  EXPECT_EQ(listing(folder.path()).size(), 2u);
}

// A name of up to 255 bytes saves: the temporary name is cut, at a character boundary, from
// the part taken from the target, never from its digits.
TEST(AtomicWrite, TargetNamesUpTo255BytesSave) {
  const std::string zhe = "ж";  // two bytes in UTF-8
  std::string cyrillic;
  while (cyrillic.size() + zhe.size() <= 254) cyrillic += zhe;
  const std::string names[] = {
      "a.json",
      std::string(245, 'b'),
      std::string(246, 'c'),
      std::string(250, 'd') + ".json",
      std::string(255, 'e'),
      cyrillic + "x",  // 255 bytes, a cut would fall inside a letter
      "x" + cyrillic,  // 255 bytes, the other parity
  };
  TempFolder folder;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), kMaxFileNameBytes);
    const std::string temp = temporary_file_name(name, 123);
    EXPECT_LE(temp.size(), kMaxFileNameBytes);
    EXPECT_TRUE(temp.ends_with(".tmp000123")) << temp;
    const std::string head = temp.substr(0, temp.size() - 10);
    EXPECT_TRUE(name.starts_with(head));
    // The cut never splits a letter: what follows the kept part starts a character.
    EXPECT_TRUE(head.size() == name.size() ||
                (static_cast<unsigned char>(name[head.size()]) & 0xC0) != 0x80);

    const std::string target = folder.file(name);
    const auto written = write_file_atomically(target, view(name), FileAccess::Default);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(slurp(path_from_utf8(target)), name);
  }
  EXPECT_EQ(listing(folder.path()).size(), std::size(names));
}

TEST(FileNames, DeviceNamesAndRefusedCharacters) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"CON", "_CON"},
      {"nul", "_nul"},
      {"Aux.json", "_Aux.json"},
      {"PRN.tar.gz", "_PRN.tar.gz"},
      {"com1", "_com1"},
      {"COM9.velt", "_COM9.velt"},
      {"LpT5.json", "_LpT5.json"},
      {"LPT1 .txt", "_LPT1 .txt"},
      {"COM\xC2\xB9", "_COM\xC2\xB9"},
      {"Nul.", "_Nul."},
      // Not device names.
      {"COM0", "COM0"},
      {"COM10.json", "COM10.json"},
      {"LPT", "LPT"},
      {"CONSOLE.json", "CONSOLE.json"},
      {"NUL-125_кГц.json", "NUL-125_кГц.json"},
      {"cards_NUL_2025-03-21_14-05-09.velt", "cards_NUL_2025-03-21_14-05-09.velt"},
      {".nul", ".nul"},
      // Characters file systems refuse.
      {"a/b\\c:d*e?f\"g<h>i|j\tk\x7F", "a_b_c_d_e_f_g_h_i_j_k_"},
      {"Офис", "Офис"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_file_name(c.name), c.expected) << c.name;
  }
}

TEST(FileNames, DistinctWithinOneFolderWhateverTheLetterCase) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"Door-125_кГц.json", "Door-125_кГц.json"}, {"Door-125_кГц.json", "Door-125_кГц (2).json"}},
      {{"Door-125_кГц.json", "door-125_КГЦ.json", "DOOR-125_кгц.json"},
       {"Door-125_кГц.json", "door-125_КГЦ (2).json", "DOOR-125_кгц (3).json"}},
      {{"Ёлка.json", "ёлка.json", "ЁЛКА.JSON"}, {"Ёлка.json", "ёлка (2).json", "ЁЛКА (3).JSON"}},
      {{"Ѓ.json", "ѓ.json"}, {"Ѓ.json", "ѓ (2).json"}},
      {{"СЪЕЗД", "съезд", "ПРОЯВЛЕНИЕ", "проявление"},
       {"СЪЕЗД", "съезд (2)", "ПРОЯВЛЕНИЕ", "проявление (2)"}},
      // A number already taken by a name of its own is passed over.
      {{"a.json", "a (2).json", "A.json"}, {"a.json", "a (2).json", "A (3).json"}},
      {{"a.json", "a.json", "a (2).json"}, {"a.json", "a (2).json", "a (2) (2).json"}},
      {{".json", ".json"}, {".json", ".json (2)"}},
      // Letters outside ASCII and Cyrillic keep their case apart.
      {{"Ä.json", "ä.json"}, {"Ä.json", "ä.json"}},
      {{"Офис-BLE.json", "Офис-MIFARE_DESFire.json"},
       {"Офис-BLE.json", "Офис-MIFARE_DESFire.json"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(distinct_file_names(c.names), c.expected) << c.names.front();
  }
  EXPECT_EQ(folded_file_name("ЁЖЗ ИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ ABCZ Ѐ Џ"),
            "ёжз ийклмнопрстуфхцчшщъыьэюя abcz ѐ џ");
}

TEST(FileNames, NamesPresentInAFolderIncludeDanglingLinks) {
  TempFolder folder;
  ASSERT_TRUE(write_file_atomically(folder.file("a.json"), std::string("x"), FileAccess::Default));
  fs::create_directory(folder.path() / "b.json");
  if (!make_symlink(folder.path() / "gone", folder.path() / "c.json"))
    GTEST_SKIP() << "symbolic links cannot be made here";
  EXPECT_EQ(names_present(path_to_utf8(folder.path()), {"c.json", "d.json", "b.json", "a.json"}),
            (std::vector<std::string>{"c.json", "b.json", "a.json"}));
}

}  // namespace
}  // namespace velt

// The window's upload against handles swapped on one cable: two simulated handles served one
// after the other behind the same pseudo-terminal path, as when an installer unplugs one handle
// from the adapter and plugs in the next. The upload reads the handle first, keeps what it read,
// asks when it is not the handle as read, and writes only what differs.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/kvl_device.hpp"
#include "support/served_window.hpp"
#include "support/temp_folder.hpp"
#include "utils/backups.hpp"
#include "utils/display_time.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/port_error.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

using namespace velt::testing;

constexpr const char* kDump = "Выгрузка v";
constexpr const char* kUpload = "Загрузка ^";
constexpr const char* kBackups = "Резервные копии";

// A handle whose settings, PIN, bytes 8-9 and `users` users all depend on `seed`, with a short
// journal.
Bytes handle_memory(Byte seed, std::size_t users) {
  Bytes m(sim::KvLDevice::kMemorySize, 0xFF);
  for (std::size_t i = 0; i < 10; ++i) m[i] = static_cast<Byte>((seed + i) % 4);
  m[8] = seed;
  m[9] = static_cast<Byte>(seed + 1);
  for (std::size_t i = 10; i < 16; ++i) m[i] = static_cast<Byte>((seed + i) % 10);
  for (std::size_t row = 0; row < users; ++row) {
    for (std::size_t b = 0; b < 10; ++b) m[16 + 16 * row + b] = static_cast<Byte>(seed + row + b);
    for (std::size_t b = 10; b < 16; ++b) m[16 + 16 * row + b] = static_cast<Byte>(b - 10);
  }
  const Byte record[9] = {0x09, 0x05, 0x14, 0x21, 0x05, 0x03, 0x25, 0x01, 0x03};
  std::copy(std::begin(record), std::end(record), m.begin() + 4096);
  return m;
}

Bytes region(const Bytes& memory) {
  return Bytes(memory.begin(), memory.begin() + kvl::kRegionSize);
}

class HandleSwap : public ServedWindowTest<sim::KvLDevice> {
 protected:
  void SetUp() override { backup_folder_ = data_.file("velt/backups"); }

  // Handle B takes handle A's place behind the same path.
  void swap_to_b() { device_->swap(b_); }

  Bytes served_memory() {
    Bytes m;
    device_->inspect([&](sim::KvLDevice& d) { m = d.memory; });
    return m;
  }
  // The write requests the served handle got, by address.
  std::vector<std::size_t> writes() {
    std::vector<std::size_t> out;
    device_->inspect([&](sim::KvLDevice& d) {
      for (const Bytes& r : d.requests) {
        if (r[0] == 0x02) out.push_back(r[1] * 256u + r[2]);
      }
    });
    return out;
  }
  std::vector<backups::Entry> kept() {
    auto loaded = backups::load_backups(backup_folder_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded.value() : std::vector<backups::Entry>{};
  }
  Bytes backup_bytes(const std::string& path) {
    const std::string bytes = slurp(path_from_utf8(path));
    return Bytes(bytes.begin(), bytes.end());
  }

  const Bytes memory_a_ = handle_memory(1, 5);
  const Bytes memory_b_ = handle_memory(2, 3);
  std::shared_ptr<sim::KvLDevice> a_ = kvl_handle("Store A", memory_a_);
  std::shared_ptr<sim::KvLDevice> b_ = kvl_handle("Store B", memory_b_);
  TempFolder data_;
};

TEST_F(HandleSwap, AnotherHandleOnTheSameCableIsWrittenOnlyOnYes) {
  start(a_);
  press(kDump);
  ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  swap_to_b();
  // Nothing tells the program of the swap: the screen says when the data was read.
  press("Пользователи");
  const std::string read_at = display_time(kept().back().time);
  EXPECT_TRUE(has_label(window(), "Данные: Store A (" + canonical_port_name(device_->port()) +
                                      "), считаны " + read_at));

  // The question's default, as Enter gives it: nothing written.
  press(kUpload);
  ASSERT_EQ(dialogs_.questions.size(), 1u);
  const std::string& question = dialogs_.questions[0];
  EXPECT_EQ(question, "Ручка на " + canonical_port_name(device_->port()) +
                          " не та, с которой считаны данные, или её изменили после чтения: "
                          "другой текст ручки («Store B»), пользователей 3, а не 5, "
                          "настройки.\nДанные: Store A, " +
                          canonical_port_name(device_->port()) + ", считаны " + read_at +
                          ".\nЗаписать их в эту ручку?");
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(served_memory(), memory_b_);
  // What B held was kept before any write, as B's.
  const auto entries = kept();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.back().device_text, "Store B");
  EXPECT_EQ(backup_bytes(backups::backup_path(backup_folder_, entries.back())), region(memory_b_));

  // "Да": B gets A's settings, PIN and users, and keeps its own bytes 8-9 and journal.
  dialogs_.yes_no_answers.push_back(true);
  press(kUpload);
  EXPECT_EQ(dialogs_.questions.size(), 2u);
  EXPECT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  Bytes expected = memory_b_;
  std::copy_n(memory_a_.begin(), kvl::kRegionSize, expected.begin());
  expected[8] = memory_b_[8];
  expected[9] = memory_b_[9];
  EXPECT_EQ(served_memory(), expected);
  // The same region read again is the same backup.
  EXPECT_EQ(kept().size(), 2u);
}

TEST_F(HandleSwap, ACutOffUploadNamesTheBackupOfTheHandleItWroteTo) {
  // The line goes dead at the second write to the handle.
  start(a_, {.aimed = sim::AimedFault{.prefix = {0x02}, .nth = 2, .hang_up = true}});
  press(kDump);
  ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  const std::string backup_of_a = backups::backup_path(backup_folder_, kept().back());
  swap_to_b();

  dialogs_.yes_no_answers.push_back(true);
  press(kUpload);
  ASSERT_EQ(dialogs_.questions.size(), 1u);
  ASSERT_EQ(dialogs_.warnings.size(), 1u);
  const auto entries = kept();
  ASSERT_EQ(entries.size(), 2u);
  const std::string backup_of_b = backups::backup_path(backup_folder_, entries.back());
  EXPECT_NE(backup_of_b, backup_of_a);
  EXPECT_EQ(dialogs_.warnings[0], port_error_text(TransportError{std::strerror(EIO)}) + "\n" +
                                      backups::partly_written_text(backup_of_b));
  // The backup named holds what B held, so that restoring it puts B back.
  EXPECT_EQ(backup_bytes(backup_of_b), region(memory_b_));
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_NE(served_memory(), memory_b_) << "the cut-off upload changed nothing";
}

TEST_F(HandleSwap, OneUserEditedOnTheHandleAsReadIsOneWriteAndTheReadBack) {
  start(a_);
  press(kDump);
  press("Пользователи");
  retype(beside<QLineEdit>(window(), "2", 0), "ABCDEF");
  std::size_t before = 0;
  device_->inspect([&](sim::KvLDevice& d) { before = d.requests.size(); });

  press(kUpload);
  EXPECT_TRUE(dialogs_.questions.empty());
  EXPECT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  // User 2 lives in the first 48-byte block of the user table.
  EXPECT_EQ(writes(), std::vector<std::size_t>{0x0010});
  // After the write: every block of 0x0000-0x0FFF read back.
  std::vector<bool> read_back(kvl::kRegionBlocks, false);
  device_->inspect([&](sim::KvLDevice& d) {
    bool after_write = false;
    for (std::size_t i = before; i < d.requests.size(); ++i) {
      const Bytes& r = d.requests[i];
      after_write = after_write || r[0] == 0x02;
      const std::size_t address = r[1] * 256u + r[2];
      if (after_write && r[0] == 0x03 && address < kvl::kRegionSize) read_back[address / 64] = true;
    }
  });
  EXPECT_EQ(std::count(read_back.begin(), read_back.end(), true),
            static_cast<std::ptrdiff_t>(kvl::kRegionBlocks));
  EXPECT_EQ(served_memory()[16 + 16], 0xAB);

  // Once more: the handle now holds what the screen shows.
  press(kUpload);
  EXPECT_TRUE(dialogs_.questions.empty());
  EXPECT_EQ(dialogs_.informations, std::vector<std::string>{"Изменений нет, ничего не записано"});
  EXPECT_EQ(writes().size(), 1u);
}

TEST_F(HandleSwap, AnOldBackupOpenedAfterTheHandleChangedIsNamedInTheQuestion) {
  start(a_);
  press(kDump);
  const auto entries = kept();
  ASSERT_EQ(entries.size(), 1u);
  // Since then another user was added to the handle.
  device_->inspect([](sim::KvLDevice& d) { d.memory[16 + 16 * 9] = 0x42; });
  const Bytes changed = served_memory();

  dialogs_.backup_choices.push_back(0);
  press(kBackups);
  ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  press(kUpload);
  ASSERT_EQ(dialogs_.questions.size(), 1u);
  EXPECT_EQ(dialogs_.questions[0],
            "Ручка на " + canonical_port_name(device_->port()) +
                " не та, с которой считаны данные, или её изменили после чтения: пользователей 6, "
                "а не 5.\nДанные: резервная копия " +
                entries[0].file + ".\nЗаписать их в эту ручку?");
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(served_memory(), changed);
}

}  // namespace
}  // namespace velt

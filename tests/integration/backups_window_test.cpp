// The window's automatic backups with the simulated handle on a pseudo-terminal: every dump
// kept once, the backup named when an upload is cut off, and that backup opened from the list
// and uploaded to put the handle back; a data folder that cannot be written only warns.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/kvl_device.hpp"
#include "support/fixed_clock.hpp"
#include "support/served_window.hpp"
#include "support/temp_folder.hpp"
#include "utils/backups.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/port_error.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

using namespace velt::testing;

constexpr const char* kDump = "Выгрузка v";
constexpr const char* kUpload = "Загрузка ^";
constexpr const char* kBackups = "Резервные копии";

// Settings with administrator PIN 123456, two users and a one-record journal.
Bytes handle_memory() {
  Bytes m(sim::KvLDevice::kMemorySize, 0xFF);
  const int head[16] = {0, 1, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 1, 2, 3, 4, 5, 6};
  for (std::size_t i = 0; i < 16; ++i) m[i] = static_cast<Byte>(head[i]);
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t b = 0; b < 16; ++b) m[16 + 16 * row + b] = static_cast<Byte>(row * 16 + b);
  }
  const int record[16] = {0x09, 0x05, 0x14, 0x21, 0x05, 0x03, 0x25, 0x01,
                          0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (std::size_t i = 0; i < 16; ++i) m[4096 + i] = static_cast<Byte>(record[i]);
  return m;
}

class BackupsWindow : public ServedWindowTest<sim::KvLDevice> {
 protected:
  void SetUp() override { backup_folder_ = data_.file("velt/backups"); }

  std::shared_ptr<sim::KvLDevice> handle() {
    auto device = std::make_shared<sim::KvLDevice>();
    device->load_memory(memory_);
    device->set_text("Store 2");
    return device;
  }
  Bytes device_memory() {
    Bytes m;
    device_->inspect([&](sim::KvLDevice& d) { m = d.memory; });
    return m;
  }
  std::vector<backups::Entry> kept() {
    auto loaded = backups::load_backups(backup_folder_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded.value() : std::vector<backups::Entry>{};
  }
  // The program closed and the handle's line gone, as when it is unplugged.
  void close_program() {
    host_.reset();
    settle();
    device_->host->stop();
  }
  std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  const Bytes memory_ = handle_memory();
  TempFolder data_;
};

TEST_F(BackupsWindow, ADumpIsKeptOnceAsTheWholeHandleMemory) {
  start(handle());
  press(kDump);
  ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();

  auto entries = kept();
  ASSERT_EQ(entries.size(), 1u);
  const backups::Entry& e = entries.front();
  EXPECT_EQ(e.device_text, "Store 2");
  EXPECT_EQ(e.port, canonical_port_name(device_->port()));
  EXPECT_EQ(e.size, kvl::kMemorySize);
  EXPECT_EQ(e.file, backups::file_name("Store 2", device_->port(), fixed_local_time()));
  const std::string path = backups::backup_path(backup_folder_, e);
  const std::string bytes = slurp(path_from_utf8(path));
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), device_memory());
#ifndef _WIN32
  EXPECT_EQ(
      std::filesystem::status(path_from_utf8(path)).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  // The same memory again: nothing new.
  press(kDump);
  EXPECT_TRUE(dialogs_.warnings.empty());
  EXPECT_EQ(kept(), entries);
  EXPECT_EQ(count(trace_.str(), backups::backup_named_text(path)), 1u);
  // The trace names the file; the PIN bytes of the image are not in it.
  EXPECT_EQ(trace_.str().find("1 2 3 4 5 6"), std::string::npos);

  // The list shows it, for the connected handle.
  press(kBackups);
  ASSERT_EQ(dialogs_.backup_lists.size(), 1u);
  EXPECT_EQ(dialogs_.backup_lists[0].entries, entries);
  EXPECT_EQ(dialogs_.backup_lists[0].connected,
            (backups::Handle{"Store 2", canonical_port_name(device_->port())}));
  EXPECT_EQ(dialogs_.backup_lists[0].folder, backup_folder_);
}

TEST_F(BackupsWindow, AnUploadCutOffNamesTheBackupThatPutsTheHandleBack) {
  // The handle, whose line goes dead at the second write of an upload.
  auto device = handle();
  start(device, {.aimed = sim::AimedFault{.prefix = {0x02}, .nth = 2, .hang_up = true}});
  press(kDump);
  ASSERT_TRUE(dialogs_.warnings.empty());
  ASSERT_EQ(kept().size(), 1u);

  press("Параметры");
  retype(beside<QLineEdit>(window(), "PIN Администратора"), "9753");
  press("Пользователи");
  retype(beside<QLineEdit>(window(), "1", 0), "ABCDEF");
  press(kUpload);
  ASSERT_EQ(dialogs_.warnings.size(), 1u);
  // What the upload read from the handle before writing: its settings and users.
  const auto entries = kept();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.back().size, 4096u);
  const std::string backup = backups::backup_path(backup_folder_, entries.back());
  // The line that went dead is named as a port error.
  EXPECT_EQ(dialogs_.warnings[0], port_error_text(TransportError{std::strerror(EIO)}) + "\n" +
                                      backups::partly_written_text(backup));
  EXPECT_EQ(dialogs_.warnings[0].substr(dialogs_.warnings[0].rfind('\n') + 1),
            "Ручка может быть записана лишь частично. Резервная копия памяти ручки: " + backup);
  close_program();
  Bytes written;
  device_->inspect([&](sim::KvLDevice& d) { written = d.memory; });
  ASSERT_NE(written, memory_) << "the cut-off upload changed nothing";

  // Plugged in again (on a new line), the program started anew: the backup opened from the
  // list is written back.
  dialogs_ = FakeDialogs{};
  start(device);
  const auto listed = backups::newest_first(kept());
  std::size_t at = 0;
  while (at < listed.size() && backups::backup_path(backup_folder_, listed[at]) != backup) ++at;
  ASSERT_LT(at, listed.size());
  dialogs_.backup_choices.push_back(at);
  press(kBackups);
  ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  press("Параметры");
  EXPECT_EQ(beside<QLineEdit>(window(), "PIN Администратора").text(), "123456");

  // The handle has changed since the backup was read: the upload asks first.
  dialogs_.yes_no_answers.push_back(true);
  press(kUpload);
  EXPECT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  EXPECT_EQ(device_memory(), memory_);
}

TEST_F(BackupsWindow, AFolderThatCannotBeWrittenWarnsOnceAndTheDumpGoesOn) {
  // A file stands where the data folder would be made.
  ASSERT_TRUE(write_file_atomically(data_.file("velt"), Bytes{1}, FileAccess::Default));
  start(handle());
  press(kDump);
  press(kDump);

  ASSERT_EQ(dialogs_.warnings.size(), 1u);
  // Told after the wait box has gone, and once.
  EXPECT_EQ(dialogs_.events,
            (std::vector<std::string>{"wait-open", "wait-close", "warning:" + dialogs_.warnings[0],
                                      "wait-open", "wait-close"}));
  const std::string prefix = backups::backup_failed_text("");
  EXPECT_EQ(dialogs_.warnings[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(count(trace_.str(), prefix), 2u);
  // The dump itself went through: the image is the handle's.
  press("Параметры");
  EXPECT_EQ(beside<QLineEdit>(window(), "PIN Администратора").text(), "123456");
  press(kUpload);
  EXPECT_EQ(dialogs_.warnings.size(), 1u);
  EXPECT_EQ(device_memory(), memory_);
}

}  // namespace
}  // namespace velt

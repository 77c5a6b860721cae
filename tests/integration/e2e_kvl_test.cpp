// The whole program with a lock handle, as an operator uses it: the window on Qt's offscreen
// platform, driven by clicks and typing, the real Qt serial backend, and the simulated handle
// on a pseudo-terminal. Only the dialogs are answered by a script.
#include <gtest/gtest.h>

#include <QColor>
#include <QPalette>
#include <QPlainTextEdit>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/kvl_device.hpp"
#include "support/fixed_clock.hpp"
#include "support/served_window.hpp"
#include "support/temp_folder.hpp"
#include "ui/qt/exchange_log_window.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

using namespace velt::testing;
namespace fs = std::filesystem;

constexpr std::size_t kJournalStart = 4096;

void put(Bytes& memory, std::size_t offset, std::initializer_list<int> bytes) {
  for (int b : bytes) memory[offset++] = static_cast<Byte>(b);
}

// A journal record with its time stamp and description as the journal tab must show them.
struct Record {
  std::vector<int> bytes;  // 16, or empty for an erased record
  const char* stamp;
  const char* description;
};

const std::vector<Record>& journal() {
  static const std::vector<Record> records = {
      {{0x09, 0x05, 0x14, 0x21, 0x05, 0x03, 0x25, 0x01, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "2025-03-21 14:05:09",
       "Пользователь 3"},
      {{0x00, 0x00, 0x08, 0x22, 0x06, 0x03, 0x25, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "2025-03-22 08:00:00",
       "Подача питания "},
      {{0x30, 0x15, 0x09, 0x22, 0x06, 0x03, 0x25, 0x02, 0x04, 0xA1, 0xB2, 0xC3, 0x0D, 0xFF, 0xFF,
        0xFF},
       "2025-03-22 09:15:30",
       "Незарегистрированный UID 4A1B2C3 DFFFF"},
      {{0x45, 0x16, 0x09, 0x22, 0x06, 0x03, 0x25, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF,
        0xFF},
       "2025-03-22 09:16:45",
       "Незарегистрированный PIN 1 2 3 4 5 6"},
      {{}, nullptr, nullptr},  // erased in the middle: skipped, not the end
      {{0x59, 0x59, 0x23, 0x31, 0x03, 0x12, 0x25, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "2025-12-31 23:59:59",
       "Рукоятка замка зафиксирована "},
  };
  return records;
}

// Settings, two users and a short journal; everything after the journal is erased, so the
// dump stops after about 70 blocks.
Bytes handle_memory() {
  Bytes m(sim::KvLDevice::kMemorySize, 0xFF);
  put(m, 0, {0, 1, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 1, 2, 3, 4, 5, 6});
  put(m, 16, {0x04, 0xA1, 0xB2, 0xC3});  // user 1: UID 04a1b2c3, PIN 1234
  put(m, 26, {1, 2, 3, 4});
  put(m, 32, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22});  // user 2, no PIN
  std::size_t at = kJournalStart;
  for (const Record& r : journal()) {
    for (int b : r.bytes) m[at++] = static_cast<Byte>(b);
    if (r.bytes.empty()) at += 16;
  }
  return m;
}

// One column of the journal tab: the time stamps or the descriptions, a line per entry.
std::string journal_column(bool stamps) {
  std::string out;
  for (const Record& r : journal()) {
    if (r.stamp == nullptr) continue;
    if (!out.empty()) out += '\n';
    out += stamps ? r.stamp : r.description;
  }
  return out;
}

class KvLWindow : public ServedWindowTest<sim::KvLDevice> {
 protected:
  void SetUp() override {
    auto device = std::make_shared<sim::KvLDevice>();
    device->load_memory(memory_);
    device->set_text("Office 3");
    start(device);
  }

  Bytes device_memory() {
    Bytes m;
    device_->inspect([&](sim::KvLDevice& d) { m = d.memory; });
    return m;
  }
  // The UID and PIN fields of user row `number` (counted from 1).
  QLineEdit& uid_field(int number) {
    return beside<QLineEdit>(window(), std::to_string(number), 0);
  }
  QLineEdit& pin_field(int number) {
    return beside<QLineEdit>(window(), std::to_string(number), 1);
  }

  const Bytes memory_ = handle_memory();
  TempFolder folder_;
};

TEST_F(KvLWindow, StartsOnTheHandleThenDumpFillsTheJournalAndExportWritesIt) {
  // The header: the simulator's port chosen, the family, a green mark, the identification.
  EXPECT_EQ(shown_choice(pick_list(window(), canonical_port_name(device_->port()))),
            canonical_port_name(device_->port()));
  EXPECT_EQ(shown_choice(pick_list(window(), "KV-L")), "KV-L");
  EXPECT_EQ(label(window(), "o").palette().color(QPalette::WindowText), QColor(0, 255, 0));
  EXPECT_TRUE(has_label(window(), "KV-L v1.3"));
  EXPECT_TRUE(has_label(window(), "Office 3"));

  // Before any dump the journal tab has nothing to offer.
  EXPECT_TRUE(has_label(window(), "Нет данных"));
  EXPECT_THROW(button(window(), "Экспорт CSV"), std::runtime_error);

  press("Выгрузка v");
  EXPECT_TRUE(dialogs_.warnings.empty());
  EXPECT_EQ(dialogs_.events, (std::vector<std::string>{"wait-open", "wait-close"}));
  // The dump stopped at the first erased journal block.
  const Bytes& image = host_->app().memory_image;
  ASSERT_GT(image.size(), kJournalStart + journal().size() * 16);
  EXPECT_LT(image.size(), kJournalStart + 4 * 64);
  EXPECT_EQ(image,
            Bytes(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(image.size())));

  // The journal tab lists the records at once, in memory order, the erased one left out.
  EXPECT_FALSE(has_label(window(), "Нет данных"));
  EXPECT_TRUE(has_label(window(), "Дата"));
  EXPECT_TRUE(has_label(window(), "Событие"));
  EXPECT_TRUE(has_label(window(), journal_column(true)));
  EXPECT_TRUE(has_label(window(), journal_column(false)));

  const fs::path csv = folder_.path() / "журнал.csv";
  dialogs_.paths.push_back(csv.string());
  press("Экспорт CSV");
  ASSERT_EQ(dialogs_.file_calls.size(), 1u);
  EXPECT_EQ(dialogs_.file_calls[0].kind, "save");
  EXPECT_EQ(dialogs_.file_calls[0].title, "Сохранение журнала событий");
  EXPECT_EQ(dialogs_.file_calls[0].proposed_name, "journal_2025-03-21_14-05-09.csv");
  EXPECT_EQ(slurp(csv),
            "Timestamp, Data\n"
            "2025-03-21 14:05:09,Пользователь 3\n"
            "2025-03-22 08:00:00,Подача питания \n"
            "2025-03-22 09:15:30,Незарегистрированный UID 4A1B2C3 DFFFF\n"
            "2025-03-22 09:16:45,Незарегистрированный PIN 1 2 3 4 5 6\n"
            "2025-12-31 23:59:59,Рукоятка замка зафиксирована \n");
}

TEST_F(KvLWindow, TypedUserAndChosenSettingsReachTheHandleByteForByte) {
  press("Выгрузка v");
  ASSERT_TRUE(dialogs_.warnings.empty());

  press("Пользователи");
  EXPECT_EQ(uid_field(1).text(), "04a1b2c3");
  EXPECT_EQ(pin_field(1).text(), "1234");
  EXPECT_EQ(uid_field(2).text(), "123456789abcdef01122");
  EXPECT_EQ(pin_field(2).text(), "");

  // Upper and lower case, a space and a letter that is no digit: only the digits are kept.
  type(uid_field(4), "DEAD beefg");
  EXPECT_EQ(uid_field(4).text(), "deadbeef");
  EXPECT_EQ(uid_field(4).placeholderText(), "deadbeef");
  type(pin_field(4), "24x68");
  EXPECT_EQ(pin_field(4).text(), "2468");

  press("Параметры");
  choose(pick_list(window(), "Автономный контроллер"), "Автономный контроллер");
  choose(pick_list(window(), "PIN и UID"), "PIN и UID");
  EXPECT_EQ(shown_choice(pick_list(window(), "Автономный контроллер")), "Автономный контроллер");
  EXPECT_EQ(shown_choice(pick_list(window(), "PIN и UID")), "PIN и UID");
  QLineEdit& admin_pin = beside<QLineEdit>(window(), "PIN Администратора");
  EXPECT_EQ(admin_pin.text(), "123456");
  retype(admin_pin, "9753");
  EXPECT_EQ(admin_pin.text(), "975300");

  press("Загрузка ^");
  EXPECT_TRUE(dialogs_.warnings.empty());

  Bytes expected = memory_;
  expected[0] = 1;  // "Автономный контроллер"
  expected[3] = 3;  // "PIN и UID"
  put(expected, 10, {9, 7, 5, 3, 0, 0});
  put(expected, 16 + 3 * 16, {0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  put(expected, 16 + 3 * 16 + 10, {2, 4, 6, 8, 0xFF, 0xFF});
  const Bytes device = device_memory();
  ASSERT_EQ(device.size(), expected.size());
  std::vector<std::size_t> wrong;
  for (std::size_t i = 0; i < device.size(); ++i) {
    if (device[i] != expected[i]) wrong.push_back(i);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " device bytes differ, the first at offset "
                             << (wrong.empty() ? 0 : wrong.front());
}

// "Загрузка ^" before any dump would write the start-up image: the handle's users erased, its
// settings 0 and its administrator PIN 000000. It is refused, and nothing reaches the handle.
TEST_F(KvLWindow, UploadBeforeAnyDumpSendsNothing) {
  std::size_t handled = 0;
  device_->inspect([&](sim::KvLDevice& d) { handled = d.requests_handled(); });
  ASSERT_TRUE(button(window(), "Загрузка ^").isEnabled());

  press("Загрузка ^");
  EXPECT_EQ(dialogs_.warnings,
            (std::vector<std::string>{"Сначала выполните выгрузку данных из ручки"}));
  EXPECT_EQ(dialogs_.events,
            (std::vector<std::string>{"warning:Сначала выполните выгрузку данных из ручки"}));
  EXPECT_EQ(device_memory(), memory_);
  device_->inspect([&](sim::KvLDevice& d) { EXPECT_EQ(d.requests_handled(), handled); });

  // After a dump the same button writes the handle's own image back.
  press("Выгрузка v");
  dialogs_.warnings.clear();
  press("Загрузка ^");
  EXPECT_TRUE(dialogs_.warnings.empty());
  EXPECT_EQ(device_memory(), memory_);
  device_->inspect([&](sim::KvLDevice& d) { EXPECT_GT(d.requests_handled(), handled + 70); });
}

// The dump line of the 64-byte block at `address` as the trace must show it: hexadecimal
// without leading zeros, the PIN bytes (10 to 15 of every 16 below the journal) as "**".
std::string masked_block_line(const Bytes& memory, std::size_t address) {
  char head[8];
  std::snprintf(head, sizeof head, "%04X: [", static_cast<unsigned>(address));
  std::string line = head;
  for (std::size_t i = address; i < address + 64; ++i) {
    if (i != address) line += ", ";
    if (i < kJournalStart && i % 16 >= 10) {
      line += "**";
    } else {
      char b[3];
      std::snprintf(b, sizeof b, "%X", memory[i]);
      line += b;
    }
  }
  return line + "]";
}

TEST_F(KvLWindow, ExchangeLogWindowShowsTheDumpMaskedSavesItAndClears) {
  // The program's dialogs open the real window on the trace log.
  std::unique_ptr<ui::qt::ExchangeLogWindow> log_window;
  dialogs_.open_exchange_log = [&] {
    if (!log_window) {
      log_window =
          std::make_unique<ui::qt::ExchangeLogWindow>(exchange_log_, dialogs_, fixed_local_time);
    }
    log_window->show();
  };
  press("Журнал обмена");
  ASSERT_NE(log_window, nullptr);
  EXPECT_TRUE(log_window->widget().isVisible());
  auto shown = [&] { return log_window->text_area().toPlainText().toStdString() + "\n"; };
  // What the start-up scan traced is there already.
  EXPECT_EQ(shown(), trace_.str());

  press("Выгрузка v");
  ASSERT_TRUE(dialogs_.warnings.empty());
  const std::string text = shown();
  EXPECT_EQ(text, trace_.str());
  // Settings with the administrator PIN, and the users with theirs: masked.
  EXPECT_NE(text.find("\n" + masked_block_line(memory_, 0) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n" + masked_block_line(memory_, 64) + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n" + masked_block_line(memory_, kJournalStart) + "\n"), std::string::npos);
  EXPECT_EQ(text.find("0000: [0, 1, 0, 1, 11, 22, 33, 44, 55, 66, 1"), std::string::npos);

  // "Сохранить" writes what standard output got, byte for byte.
  const std::string saved = folder_.file("журнал обмена.txt");
  dialogs_.paths.push_back(saved);
  click(button(log_window->widget(), "Сохранить"));
  settle();
  EXPECT_EQ(dialogs_.file_calls.back().proposed_name, "exchange_log_2025-03-21_14-05-09.txt");
  EXPECT_EQ(slurp(path_from_utf8(saved)), trace_.str());

  // "Очистить" empties the window; what is traced afterwards shows up again.
  click(button(log_window->widget(), "Очистить"));
  settle();
  EXPECT_EQ(log_window->text_area().toPlainText().toStdString(), "");
  click(checkbox(window(), "Удержание соединения"));
  settle();
  EXPECT_EQ(shown(), "переключение режима сохранения соединения: true\n");
}

// A handle that answers the start-up, then sends bytes without pause.
class KvLWindowStreaming : public ServedWindowTest<sim::KvLDevice> {
 protected:
  void SetUp() override {
    start(std::make_shared<sim::KvLDevice>(), {.faults = {.stream_after = 3}});
  }
};

TEST_F(KvLWindowStreaming, ADumpFromAStreamingHandleEndsWithAWarningAndTheWindowGoesOn) {
  ASSERT_EQ(shown_choice(pick_list(window(), "KV-L")), "KV-L");
  press("Выгрузка v");
  // Not the programming-mode advice: the handle answers, the line is flooded.
  const std::vector<std::string> warning{kvl::kOverlongReplyText};
  EXPECT_EQ(dialogs_.warnings, warning);
  EXPECT_NE(trace_.str().find("The device sent more than the 4096 bytes of a reply; the exchange "
                              "was abandoned\n"),
            std::string::npos);

  // The window answers, and the next exchange starts clean: it ends the same way.
  press("Пользователи");
  press("Выгрузка v");
  EXPECT_EQ(dialogs_.warnings, std::vector<std::string>(2, warning.front()));
}

}  // namespace
}  // namespace velt

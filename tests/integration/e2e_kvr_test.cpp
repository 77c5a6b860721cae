// The whole program with a card reader, as an operator uses it: the window on Qt's offscreen
// platform, driven by clicks and typing, the real Qt serial backend, and the simulated reader
// on a pseudo-terminal. Only the dialogs are answered by a script.
#include <gtest/gtest.h>

#include <QColor>
#include <QPalette>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kvr_device.hpp"
#include "support/fixed_clock.hpp"
#include "support/served_window.hpp"
#include "update/kvr_cells.hpp"
#include "utils/kv_r/frame.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

using namespace velt::testing;
using namespace std::chrono_literals;
using IdKind = kvr::IdentifierType::Kind;
using EncKind = kvr::EncryptionMethod::Kind;

constexpr const char* kSaveQuestion =
    "Вы уверены, что хотите сохранить изменения? Данные прошлой конфигураци будут утеряны";

class KvRWindow : public ServedWindowTest<sim::KvRDevice> {
 protected:
  void SetUp() override {
    auto device = std::make_shared<sim::KvRDevice>();
    // An old cell in slot 5, and port settings that differ from the program's defaults.
    device->cells[4] = Bytes(96, 0x00);
    device->baud_index = 3;
    device->address = 42;
    device->secure_channel = true;
    start(device);
  }

  // The control of the editor row labelled `text`.
  template <class W>
  W& field(const std::string& text) {
    return beside<W>(window(), text);
  }
  // The eight status marks, left to right: true where red.
  std::vector<bool> red_marks() {
    auto marks = shown<QLabel>(window());
    marks.erase(std::remove_if(marks.begin(), marks.end(),
                               [](QLabel* l) { return l->text() != QStringLiteral("°"); }),
                marks.end());
    std::sort(marks.begin(), marks.end(), [this](QLabel* a, QLabel* b) {
      return a->mapTo(&window(), QPoint()).x() < b->mapTo(&window(), QPoint()).x();
    });
    std::vector<bool> red;
    for (QLabel* mark : marks) {
      const QColor c = mark->palette().color(QPalette::WindowText);
      EXPECT_TRUE(c == QColor(255, 0, 0) || c == QColor(0, 255, 0)) << c.name().toStdString();
      red.push_back(c == QColor(255, 0, 0));
    }
    return red;
  }
  std::vector<bool> enabled_cell_buttons() {
    std::vector<bool> out;
    for (int k = 1; k <= 8; ++k) out.push_back(button(window(), std::to_string(k)).isEnabled());
    return out;
  }
};

TEST_F(KvRWindow, ThreeCellsMadeInTheEditorAreSavedToTheReader) {
  EXPECT_EQ(shown_choice(pick_list(window(), "KV-R")), "KV-R");
  EXPECT_EQ(shown_choice(pick_list(window(), canonical_port_name(device_->port()))),
            canonical_port_name(device_->port()));
  EXPECT_EQ(label(window(), "o").palette().color(QPalette::WindowText), QColor(0, 255, 0));
  // The start-up probe found the old cell in slot 5.
  EXPECT_EQ(red_marks(), (std::vector<bool>{0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_FALSE(button(window(), "Сохранение ячеек").isEnabled());

  for (int i = 0; i < 3; ++i) press("Добавить ячейку");
  EXPECT_EQ(enabled_cell_buttons(), (std::vector<bool>{1, 1, 1, 0, 0, 0, 0, 0}));

  press("1");
  EXPECT_TRUE(has_label(window(), "Настройки идентификатора"));
  choose(field<QComboBox>("Тип идентификатора"), "125 кГц");
  click(field<QCheckBox>("HID включен"));
  settle();
  choose(field<QComboBox>("Длина выходного интерфейса (бит)"), "26");

  press("2");
  EXPECT_THROW(field<QCheckBox>("HID включен"), std::runtime_error);
  choose(field<QComboBox>("Тип идентификатора"), "MIFARE Plus/Classic");
  choose(field<QComboBox>("Метод шифрования"), "CRYPTO1");
  type(field<QLineEdit>("Ключ"), "a0a1a2 a3a4a5");
  click(field<QCheckBox>("Авторизация"));
  settle();
  retype(field<QLineEdit>("Номер блока"), "4");

  press("3");
  choose(field<QComboBox>("Тип идентификатора"), "MIFARE DESFire");
  type(field<QLineEdit>("AID карты (hex, 3 байта)"), "f51230");
  retype(field<QLineEdit>("FID"), "17");
  choose(field<QComboBox>("Метод шифрования"), "AES-128");
  type(field<QLineEdit>("Ключ (hex)"), "00112233445566778899aabbccddeeff");
  type(field<QLineEdit>("Имя ячейки"), "Вход");
  choose(field<QComboBox>("Скорость передачи Wiegand"), "X2");
  // What the editor shows is what the cell holds.
  EXPECT_EQ(field<QLineEdit>("AID карты (hex, 3 байта)").text(), "F51230");
  EXPECT_EQ(field<QLineEdit>("FID").text(), "17");
  EXPECT_EQ(field<QLineEdit>("Ключ (hex)").text(), "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(field<QLineEdit>("Имя ячейки").text(), "Вход");

  const auto& cells = host_->app().cells;
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].identifier_type.kind, IdKind::Khz125);
  EXPECT_EQ(cells[0].specific, (kvr::SpecificData{kvr::Khz125Data{true, false, true}}));
  EXPECT_EQ(cells[0].output_length_bits, 26);
  ASSERT_EQ(cells[1].identifier_type.kind, IdKind::MifareClassic);
  const auto& classic = std::get<kvr::MifareClassicData>(cells[1].specific);
  EXPECT_EQ(classic.encryption.kind, EncKind::Crypto1);
  EXPECT_EQ(classic.key, "A0A1A2A3A4A5");
  EXPECT_TRUE(classic.authentication);
  EXPECT_EQ(classic.block_number, 4);
  ASSERT_EQ(cells[2].identifier_type.kind, IdKind::MifareDesfire);
  const auto& desfire = std::get<kvr::MifareDesfireData>(cells[2].specific);
  EXPECT_EQ(desfire.aid, "F51230");
  EXPECT_EQ(desfire.fid, 17);
  EXPECT_EQ(desfire.encryption.kind, EncKind::Aes128);
  EXPECT_EQ(cells[2].name, "Вход");
  EXPECT_EQ(cells[2].speed, kvr::WiegandSpeed::X2);

  dialogs_.yes_no_answers.push_back(true);
  press("Сохранение ячеек");
  EXPECT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  EXPECT_EQ(dialogs_.questions, (std::vector<std::string>{kSaveQuestion}));

  std::array<std::optional<Bytes>, 8> stored;
  device_->inspect([&](sim::KvRDevice& d) { stored = d.cells; });
  std::ostringstream unused;
  Effects fx{rig_.link, dialogs_, fixed_local_time, unused};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto encoded = kvr::encode_cell(cells[i], fx);
    ASSERT_TRUE(encoded);
    ASSERT_TRUE(stored[i].has_value());
    EXPECT_EQ(*stored[i], encoded->payload);
  }
  for (std::size_t i = 3; i < 8; ++i) EXPECT_FALSE(stored[i].has_value()) << "slot " << i + 1;
  // A few bytes read by hand: the slot and end flag, the type codes, the keys, AID and name.
  ASSERT_TRUE(stored[0] && stored[1] && stored[2]);
  EXPECT_EQ((*stored[0])[0], 0x02);
  EXPECT_EQ((*stored[2])[0], 0x40);
  EXPECT_EQ((*stored[0])[5], 0x01);
  EXPECT_EQ((*stored[1])[5], 0x04);
  EXPECT_EQ((*stored[2])[5], 0x06);
  EXPECT_EQ(Bytes(stored[1]->end() - 6, stored[1]->end()),
            (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  EXPECT_EQ(Bytes(stored[2]->begin() + 7, stored[2]->begin() + 10), (Bytes{0xF5, 0x12, 0x30}));
  ASSERT_EQ(stored[2]->size(), 96u);
  EXPECT_EQ(std::string(stored[2]->begin() + 80, stored[2]->begin() + 88), "Вход");

  // The marks follow the reader after the save: slots 1-3 used, slot 5 cleared.
  EXPECT_EQ(red_marks(), (std::vector<bool>{1, 1, 1, 0, 0, 0, 0, 0}));
}

TEST_F(KvRWindow, ReadFillsThePortPanelFromTheReader) {
  QComboBox& baud = pick_list(window(), "115200");
  EXPECT_EQ(shown_choice(baud), "9600");
  EXPECT_EQ(input(window(), "0x--").text(), "0");
  EXPECT_FALSE(checkbox(window(), "Шифрование").isChecked());
  EXPECT_TRUE(input(window(), "Введите ключ...").isReadOnly());

  press("Считать");
  EXPECT_EQ(shown_choice(pick_list(window(), "115200")), "57600");
  EXPECT_EQ(input(window(), "0x--").text(), "42");
  EXPECT_TRUE(checkbox(window(), "Шифрование").isChecked());
  // With the secure channel on, the key field takes typing.
  QLineEdit& key = input(window(), "Введите ключ...");
  EXPECT_FALSE(key.isReadOnly());
  type(key, "0a1b");
  EXPECT_EQ(key.text(), "0a1b");
}

// A reader that takes every cell but never reports the one in slot 2 (the third cell): the
// save goes on with the other cells and ends by naming the one the reader did not confirm.
TEST_F(KvRWindow, SaveNamesTheCellTheReaderNeverConfirmed) {
  device_->inspect([](sim::KvRDevice& d) { d.fail_status_for_slot = 2; });
  for (int i = 1; i <= 4; ++i) {
    press("Добавить ячейку");
    choose(field<QComboBox>("Тип идентификатора"), "125 кГц");
  }
  dialogs_.yes_no_answers.push_back(true);
  press("Сохранение ячеек");

  EXPECT_EQ(dialogs_.questions, (std::vector<std::string>{kSaveQuestion}));
  const std::string verdict = "Считыватель хранит не то, что сохранялось: ячейка 3 не подтверждена";
  EXPECT_EQ(dialogs_.warnings, (std::vector<std::string>{verdict}));
  // Three attempts at the third cell, none confirmed. (A status reply that a loaded machine
  // delivers late may cost another cell a second attempt, so only the third cell's are counted.)
  std::size_t attempts = 0;
  for (std::size_t at = 0;
       (at = trace_.str().find("\ntrying to save cell 2\n", at)) != std::string::npos; ++at) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 3u) << trace_.str();
  EXPECT_NE(trace_.str().find("\n" + verdict + "\n"), std::string::npos);
  // Every cell went to the reader; only the report of the third was missing.
  std::array<std::optional<Bytes>, 8> stored;
  device_->inspect([&](sim::KvRDevice& d) { stored = d.cells; });
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(stored[i].has_value()) << "slot " << i;
}

TEST_F(KvRWindow, CardTestShowsTheCardOrSaysThereIsNone) {
  device_->inspect([](sim::KvRDevice& d) { d.card = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}; });
  press("TEST");
  device_->inspect([](sim::KvRDevice& d) { d.card.clear(); });
  press("TEST");
  EXPECT_EQ(dialogs_.informations,
            (std::vector<std::string>{"Карта: 04A1B2C3D4E5F6", "Карта не обнаружена"}));
  // The trace line stays.
  EXPECT_NE(trace_.str().find("CARD DATA: [FD, 03, 0A, 00, 04, A1, B2, C3, D4, E5, F6, "),
            std::string::npos)
      << trace_.str();
}

// A reader whose last byte of the text record comes after the start-up has stopped waiting:
// later than the reader's reply delay, the record's line time and the margin (217 ms).
class KvRWindowWithALateByte : public ServedWindowTest<sim::KvRDevice> {
 protected:
  void SetUp() override {
    auto device = std::make_shared<sim::KvRDevice>();
    device->baud_index = 2;
    device->address = 17;
    start(device, {.faults = {.late_bytes = 1, .late_pause = 300ms, .only_request = 0x83}});
    // The operator looks at the window meanwhile; the byte arrives.
    device_->host->await_sent();
  }
};

TEST_F(KvRWindowWithALateByte, ALateByteBeforeReadingDoesNotChangeThePortPanel) {
  press("Считать");
  EXPECT_EQ(shown_choice(pick_list(window(), "115200")), "38400");
  EXPECT_EQ(input(window(), "0x--").text(), "17");
  // The start-up asked for the record a second time (its first reply was a byte short), so
  // one or two late bytes wait on the line, depending on when the second one came.
  EXPECT_NE(trace_.str().find(" stale bytes before the request\n"), std::string::npos)
      << trace_.str();
}

// A reader that hangs up when the save's clear reaches it, as one does whose cable is pulled
// at that moment.
class KvRWindowThatHangsUpAtTheClear : public ServedWindowTest<sim::KvRDevice> {
 protected:
  void SetUp() override {
    auto device = std::make_shared<sim::KvRDevice>();
    device->cells[4] = Bytes(96, 0x00);
    start(device,
          {.aimed = sim::AimedFault{.prefix = {0xFD, kvr::CMD_CLEAR_CELLS}, .hang_up = true}});
  }
};

TEST_F(KvRWindowThatHangsUpAtTheClear, TheSaveEndsNamingThePortError) {
  for (int i = 1; i <= 2; ++i) {
    press("Добавить ячейку");
    choose(beside<QComboBox>(window(), "Тип идентификатора"), "125 кГц");
  }
  dialogs_.yes_no_answers.push_back(true);
  press("Сохранение ячеек");

  const std::string message = std::strerror(EIO);
  EXPECT_EQ(dialogs_.warnings, (std::vector<std::string>{"Ошибка сохранения ячейки 1: Ошибка "
                                                         "COM-порта: " +
                                                         message}));
  const std::string out = trace_.str();
  EXPECT_NE(out.find("Error saving cell 0: SerialError(\"" + message + "\")\n"), std::string::npos)
      << out;
  // Nothing was tried after the port went: no cell write, no refresh.
  EXPECT_EQ(out.find("trying to save cell"), std::string::npos) << out;
  EXPECT_EQ(out.find("Final cell_status"), std::string::npos) << out;
  EXPECT_EQ(out.find("Нет ответа от устройства"), std::string::npos) << out;
}

// A reader that answers its identification, then sends one byte every 5 ms and nothing else:
// every exchange after it ends at its overall deadline (the line never falls quiet for the
// reply delay), so the start-up ends in seconds, and the window answers.
class KvRWindowDripping : public ServedWindowTest<sim::KvRDevice> {
 protected:
  void SetUp() override {
    start(std::make_shared<sim::KvRDevice>(), {.faults = {.drip_after = 2, .drip_every = 5ms}});
  }
};

TEST_F(KvRWindowDripping, StartUpEndsAndTheWindowAnswers) {
  // The reader's reply delay, the program's own.
  const std::string restless = restless_line_text(kDefaultReplyDelay + line_time(kReplyCap));
  EXPECT_NE(trace_.str().find(restless + "\n"), std::string::npos) << trace_.str();
  EXPECT_NE(trace_.str().find("KV-R detected, checking cells...\n"), std::string::npos);
  EXPECT_TRUE(window().isVisible());

  const std::size_t before = trace_.str().size();
  press("Считать");
  EXPECT_FALSE(dialogs_.warnings.empty());
  EXPECT_NE(trace_.str().find(restless + "\n", before), std::string::npos);
}

}  // namespace
}  // namespace velt

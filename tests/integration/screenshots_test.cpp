// Pictures of the screens at the window's start size, for a person to look at: the three tabs
// of the lock handle and the reader with a DESFire cell open in the editor. Written to
// <build>/screenshots/; nothing is compared pixel by pixel.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/fake_dialogs.hpp"
#include "support/fixed_clock.hpp"
#include "support/window_driver.hpp"
#include "ui/qt/host.hpp"
#include "update/update.hpp"
#include "utils/kv_r/cells/cell.hpp"
#include "utils/qt/qt_serial.hpp"

namespace velt {
namespace {

using namespace velt::testing;
namespace fs = std::filesystem;

fs::path screenshot_dir() {
  const char* build = std::getenv("VELT_BUILD_DIR");
  const fs::path base =
      build != nullptr ? fs::path(build) : fs::read_symlink("/proc/self/exe").parent_path();
  return base / "screenshots";
}

Byte bcd(int value) {
  return static_cast<Byte>(value / 10 * 16 + value % 10);
}

// A handle that has been in use for a while: settings, a dozen users and 300 journal records
// of every kind.
App handle_state() {
  App app;
  app.ports = {"/dev/ttyUSB0", "/dev/ttyS0"};
  app.selected_port = "/dev/ttyUSB0";
  app.device_name = "KV-L v1.3";
  app.device_kind = DeviceKind::KvL;
  app.connected = true;
  app.keep_alive = true;
  app.device_text = "Склад №2, дверь в серверную";
  app.option_lists = initial_option_lists();
  app.time_text = format_time(fixed_local_time(), kClockPattern);
  app.logo = program_logo();

  Bytes& m = app.memory_image;
  m.assign(4096 + 300 * 16 + 64, 0xFF);
  const Byte settings[16] = {1, 2, 1, 3, 0, 0, 0, 0, 0, 0, 1, 9, 7, 5, 3, 0};
  std::copy(std::begin(settings), std::end(settings), m.begin());
  for (std::size_t user = 0; user < 12; ++user) {
    const std::size_t at = 16 + user * 16;
    for (std::size_t i = 0; i < 4 + user % 7; ++i) m[at + i] = static_cast<Byte>(0x11 * i + user);
    for (std::size_t i = 0; i < 4 + user % 3; ++i)
      m[at + 10 + i] = static_cast<Byte>((user + i) % 10);
  }
  for (std::size_t k = 0; k < 300; ++k) {
    const std::size_t at = 4096 + k * 16;
    const int minute = static_cast<int>(k % 60);
    const Byte record[9] = {bcd(static_cast<int>(k * 7 % 60)),
                            bcd(minute),
                            bcd(8 + static_cast<int>(k / 60)),
                            bcd(21),
                            5,
                            bcd(3),
                            bcd(25),
                            static_cast<Byte>(k % 11),
                            static_cast<Byte>(k % 12)};
    std::copy(std::begin(record), std::end(record), m.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = 9; i < 16; ++i)
      m[at + i] = static_cast<Byte>(k % 11 == 3 ? i - 8 : 0xA0 + i);
  }
  app.admin_pin_text = "197530";
  return app;
}

// A reader with three cells, the third (DESFire) open in the editor.
App reader_state() {
  App app;
  app.ports = {"/dev/ttyUSB0", "/dev/ttyS0"};
  app.selected_port = "/dev/ttyUSB0";
  app.device_name = "KV-R v2.1";
  app.device_kind = DeviceKind::KvR;
  app.connected = true;
  app.memory_image = initial_memory_image();
  app.option_lists = initial_option_lists();
  app.logo = program_logo();
  app.osdp_settings = OsdpSettings{.baud_index = 3, .device_address = 42, .secure_channel = true};
  app.encryption_key_text = "000102030405060708090A0B0C0D0E0F";
  app.khz125_on = true;
  app.cell_status = {true, true, true, false, true, false, false, false};
  const char* types[] = {"125 кГц", "MIFARE Plus/Classic", "MIFARE DESFire"};
  for (const char* type : types) {
    kvr::add_cell(app.cells, app.selected_cell, app.last_cell_index);
    kvr::update_field(app.cells.back(), "identifier_type", type);
    kvr::update_field(app.cells.back(), "output_length_bits", "26");
  }
  kvr::WriteCellData& desfire = app.cells.back();
  kvr::update_field(desfire, "name", "Склад");  // at most 16 bytes
  kvr::update_field(desfire, "aid", "F51230");
  kvr::update_field(desfire, "fid", "1");
  kvr::update_field(desfire, "encryption", "AES-128");
  kvr::update_field(desfire, "key", "00112233445566778899AABBCCDDEEFF");
  kvr::update_field(desfire, "authentication", "true");
  return app;
}

class Screenshots : public ::testing::Test {
 protected:
  void start(App app) {
    gui();
    host_ = show_window(std::move(app), link_, dialogs_, trace_);
    settle();
  }
  void TearDown() override {
    host_.reset();
    settle();
  }

  // Saves the window as <name>.png and reads it back.
  void shoot(const std::string& name) {
    settle();
    // Layouts that resize their widgets post further layout requests; let them all settle.
    wait_until([] { return false; }, 200);
    fs::create_directories(screenshot_dir());
    const fs::path file = screenshot_dir() / (name + ".png");
    const QPixmap picture = host_->window().grab();
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG")) << file;
    const QImage written(QString::fromStdString(file.string()));
    ASSERT_FALSE(written.isNull()) << file;
    const qreal ratio = picture.devicePixelRatio();
    EXPECT_EQ(written.width(), static_cast<int>(ui::qt::kWindowWidth * ratio)) << file;
    EXPECT_EQ(written.height(), static_cast<int>(ui::qt::kWindowHeight * ratio)) << file;
  }

  QtSerialBackend backend_;  // no port is ever opened
  Link link_{backend_};
  FakeDialogs dialogs_;
  std::ostringstream trace_;
  std::unique_ptr<ui::qt::Host> host_;
};

// The scroll area of the whole page, which shows a bar only when the page is taller than the
// window.
QScrollArea& page_scroll(QWidget& window) {
  auto* area = window.findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
  if (area == nullptr) throw std::runtime_error("the window has no page scroll area");
  return *area;
}

// Pixels a line edit has for its text: its width less the frame, its inner margin of two
// pixels on each side and the text margins.
int text_room(const QLineEdit& edit) {
  const int frame = edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &edit);
  const QMargins margins = edit.textMargins();
  return edit.width() - 2 * frame - 2 * 2 - margins.left() - margins.right();
}

bool marked(const QPushButton& b) {
  return b.palette().color(QPalette::Button) == b.palette().color(QPalette::Highlight);
}

TEST_F(Screenshots, HandleTabs) {
  start(handle_state());
  QWidget& window = host_->window();
  ASSERT_TRUE(has_label(window, "Событие"));
  EXPECT_TRUE(marked(button(window, "Журнал")));
  EXPECT_FALSE(marked(button(window, "Пользователи")));
  shoot("kvl_journal");

  click(button(window, "Пользователи"));
  ASSERT_TRUE(has_label(window, "UID"));
  shoot("kvl_users");
  EXPECT_TRUE(marked(button(window, "Пользователи")));
  EXPECT_FALSE(marked(button(window, "Журнал")));
  EXPECT_FALSE(marked(button(window, "Параметры")));
  // The table's own scroll bar is the only one at the start size.
  EXPECT_FALSE(page_scroll(window).verticalScrollBar()->isVisible());
  // Three-digit row numbers are drawn whole.
  for (const char* number : {"100", "254", "255"}) {
    const QLabel& row = label(window, number);
    EXPECT_LE(row.fontMetrics().horizontalAdvance(row.text()), row.contentsRect().width())
        << number;
  }
  // A UID of 20 digits fits its field, whichever hexadecimal digits it has.
  const QLineEdit& uid = input(window, "061728394a5b6c7d8e9f");
  int widest = 0;
  for (QChar c : QStringLiteral("0123456789abcdef")) {
    widest = std::max(widest, uid.fontMetrics().horizontalAdvance(c));
  }
  EXPECT_LE(20 * widest, text_room(uid));
  // The end of the table, for a look at rows 250-255.
  for (QScrollArea* area : window.findChildren<QScrollArea*>()) {
    if (area != &page_scroll(window)) {
      area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    }
  }
  shoot("kvl_users_end");

  click(button(window, "Параметры"));
  ASSERT_TRUE(has_label(window, "PIN Администратора"));
  EXPECT_TRUE(marked(button(window, "Параметры")));
  shoot("kvl_settings");
}

TEST_F(Screenshots, ReaderWithDesfireCell) {
  start(reader_state());
  ASSERT_TRUE(has_label(host_->window(), "AID карты (hex, 3 байта)"));
  shoot("kvr_desfire");
}

}  // namespace
}  // namespace velt

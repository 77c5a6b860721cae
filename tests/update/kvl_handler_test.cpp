// The KV-L screen messages, sent through the update step as the window sends them, against the
// simulated handle on an in-memory port.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kvl/kvl_fixture.hpp"
#include "sim/kvl_device.hpp"
#include "support/fake_dialogs.hpp"
#include "support/fake_serial.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_folder.hpp"
#include "update/update.hpp"
#include "utils/backups.hpp"
#include "utils/clock.hpp"
#include "utils/display_time.hpp"

namespace velt {
namespace {

using testing::FakeBackend;
using testing::FakeDialogs;
using testing::FakeWire;
using testing::fixed_local_time;
using testing::RecordingSleeper;

constexpr const char* kWarning = "Войдите в режим программирования ручки!";

// A device memory with settings, a few users and a journal of three records followed by
// erased memory from 0x1040 on.
Bytes device_memory() {
  Bytes m(32768, 0xFF);
  const Bytes settings = {1, 2, 1, 3, 0x10, 0x20, 0x30, 0x40, 0x88, 0x99, 1, 2, 3, 4, 5, 6};
  std::copy(settings.begin(), settings.end(), m.begin());
  for (std::size_t r = 0; r < 5; ++r) {
    m[16 + 16 * r] = static_cast<Byte>(0xA0 + r);
    m[16 + 16 * r + 10] = static_cast<Byte>(r);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const Bytes rec = {0x09, 0x05, 0x14, 0x21, 0x05, 0x03, 0x25, 0x01, static_cast<Byte>(k)};
    std::copy(rec.begin(), rec.end(), m.begin() + 0x1000 + 16 * k);
  }
  return m;
}

class KvLHandler : public ::testing::Test {
 protected:
  KvLHandler() {
    wire = backend.add_port("COM3").get();
    wire->responder = [this](ByteView request) {
      keep_alive_seen.push_back(app.keep_alive);
      if (silent) return Bytes{};
      if (fail_after && wire->requests.size() >= *fail_after) {
        wire->fail_write = TransportError{"device gone"};
      }
      return device.receive(request);
    };
    EXPECT_TRUE(link.open_port("COM3").has_value());
    app.memory_image = initial_memory_image();
    app.option_lists = initial_option_lists();
    app.device_kind = DeviceKind::KvL;
    app.connected = true;
    app.selected_port = "COM3";
    device.load_memory(device_memory());
  }

  void send(KvLMessage message) { update(app, msg::KvL{std::move(message)}, fx); }

  sim::KvLDevice device;
  bool silent = false;
  std::optional<std::size_t> fail_after;  // the port fails after this many requests
  std::vector<bool> keep_alive_seen;

  FakeBackend backend;
  FakeWire* wire = nullptr;
  RecordingSleeper sleeper;
  Link link{backend, sleeper.sleeper()};
  FakeDialogs dialogs;
  std::ostringstream trace;
  Effects fx{link, dialogs, fixed_local_time, trace};
  App app;
};

TEST_F(KvLHandler, DumpReplacesTheImageAndRebuildsThePin) {
  app.keep_alive = true;
  send(kvl::MemDump{});

  const Bytes memory = device_memory();
  EXPECT_EQ(app.memory_image, Bytes(memory.begin(), memory.begin() + 0x1040));
  EXPECT_EQ(app.admin_pin_text, "123456");
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(dialogs.events, (std::vector<std::string>{"wait-open", "wait-close"}));
  ASSERT_EQ(dialogs.wait_boxes.size(), 1u);
  const auto& progress = dialogs.wait_boxes[0]->progress;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<std::size_t, std::size_t>{512, 512}));
  // 0x0000-0x1040 in two runs, one block of each run once more, and the erased block that
  // ends the journal once more.
  EXPECT_EQ(wire->requests.size(), 69u);
  EXPECT_EQ(keep_alive_seen, std::vector<bool>(69, false));
  EXPECT_TRUE(app.keep_alive);
  EXPECT_EQ(app.kvl_tab, 2);
}

TEST_F(KvLHandler, FailedTransfersWarnAfterClosingTheBoxAndKeepTheImage) {
  struct Case {
    const char* name;
    KvLMessage message;
    bool silent;
    std::optional<std::size_t> fail_after;
    bool keep_alive;
    // Whether the handle may have taken some of the writes (it answered the probe).
    bool partly_written = false;
  };
  // A port that fails at any step is named by its own message, as at the first step.
  const std::string port_lost = "Ошибка COM-порта: device gone";
  const Case cases[] = {
      {"dump, silent device", kvl::MemDump{}, true, std::nullopt, true},
      {"dump, silent device, ping off", kvl::MemDump{}, true, std::nullopt, false},
      {"dump, port lost midway", kvl::MemDump{}, false, 30, true},
      {"dump, port lost at the start", kvl::MemDump{}, false, 0, true},
      {"upload, silent device", kvl::MemUpload{}, true, std::nullopt, true},
      {"upload, port lost in the read before the writes", kvl::MemUpload{}, false, 10, true},
      // The text record, the region (64 blocks and one again) and two writes.
      {"upload, port lost among the writes", kvl::MemUpload{}, false, 68, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs = FakeDialogs{};
    wire->requests.clear();
    wire->fail_write.reset();
    // A lost port leaves the slot; each case starts on the port opened again.
    ASSERT_TRUE(link.open_port("COM3"));
    keep_alive_seen.clear();
    silent = c.silent;
    fail_after = c.fail_after;
    app.memory_image = initial_memory_image();
    app.memory_image[12] = 7;
    app.admin_pin_text = "typed";
    app.keep_alive = c.keep_alive;
    app.kvl_tab = 1;
    // As after a dump from this handle as it is, so an upload writes without a question.
    const Bytes memory = device_memory();
    app.image_source = ImageSource{"COM3", "Склад", Bytes(memory.begin(), memory.begin() + 4096)};
    const Bytes before = app.memory_image;

    send(c.message);

    // No backups are kept here: the warning says only that the handle may be partly written.
    const std::string first = c.fail_after ? port_lost : std::string(kWarning);
    const std::string warning =
        c.partly_written ? first + "\n" + backups::partly_written_text(std::nullopt) : first;
    // A write has its own wait box after the read's.
    std::vector<std::string> events{"wait-open", "wait-close"};
    if (c.partly_written) events.insert(events.end(), {"wait-open", "wait-close"});
    events.push_back("warning:" + warning);
    EXPECT_EQ(dialogs.events, events);
    EXPECT_TRUE(dialogs.questions.empty());
    EXPECT_EQ(app.memory_image, before);
    EXPECT_EQ(app.keep_alive, c.keep_alive);
    EXPECT_EQ(app.kvl_tab, 1);
    EXPECT_FALSE(keep_alive_seen.empty());
    EXPECT_EQ(keep_alive_seen, std::vector<bool>(keep_alive_seen.size(), false));
    // A dump rebuilds the PIN text from the unchanged image, an upload leaves it.
    const bool dump = std::holds_alternative<kvl::MemDump>(c.message);
    EXPECT_EQ(app.admin_pin_text, dump ? "007000" : "typed");
  }
  // The silent dump: the first block and its five retries.
  silent = true;
  fail_after.reset();
  wire->fail_write.reset();
  ASSERT_TRUE(link.open_port("COM3"));
  wire->requests.clear();
  send(kvl::MemDump{});
  EXPECT_EQ(wire->requests.size(), 6u);
}

TEST_F(KvLHandler, UploadWritesTheEditedImage) {
  send(kvl::MemDump{});
  send(kvl::CardEdited{0, true, "0102030405060708090A"});
  send(kvl::CardEdited{254, false, "987"});
  send(kvl::SettingsUpdate{2, "OFF"});
  send(kvl::AdminPasswdEdited{"654321"});
  app.memory_image[8] = 0x55;  // bytes 8-9 belong to the device
  app.keep_alive = true;
  const Bytes image = app.memory_image;

  send(kvl::MemUpload{});

  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(app.memory_image, image);
  EXPECT_TRUE(app.keep_alive);
  // The handle as read is the handle as dumped: no question, the read's box, then the writes
  // that differ (settings, PIN, the blocks of users 1 and 255) and the read-back.
  EXPECT_TRUE(dialogs.questions.empty());
  ASSERT_EQ(dialogs.wait_boxes.size(), 3u);
  EXPECT_TRUE(dialogs.wait_boxes[2]->closed);
  EXPECT_EQ(dialogs.wait_boxes[2]->progress.back(),
            (std::pair<std::size_t, std::size_t>{4 + 64, 4 + 64}));
  std::vector<std::size_t> written;
  for (const Bytes& r : wire->requests) {
    if (r[0] == 0x02) written.push_back(r[1] * 256u + r[2]);
  }
  EXPECT_EQ(written, (std::vector<std::size_t>{0x0000, 0x000A, 0x0010, 0x0FD0}));

  Bytes expected = device_memory();
  std::copy(image.begin(), image.begin() + 8, expected.begin());
  std::copy(image.begin() + 10, image.begin() + 4096, expected.begin() + 10);
  EXPECT_EQ(device.memory, expected);
  EXPECT_EQ(device.memory[2], 2);
  EXPECT_EQ(device.memory[8], 0x88);
  EXPECT_EQ(device.memory[16 + 9], 0x0A);
  EXPECT_EQ(device.memory[16 + 16 * 254 + 12], 7);
}

constexpr const char* kNoDumpWarning = "Сначала выполните выгрузку данных из ручки";

// Before any successful dump the image is the start-up content (users erased, settings 0, PIN
// 000000): an upload would wipe the handle. Imports edit that image but do not make it the
// handle's.
TEST_F(KvLHandler, UploadBeforeAnySuccessfulDumpSendsNothing) {
  testing::TempFolder folder;
  const std::string users = folder.file("users.velt");
  const std::string settings = folder.file("settings.velt");
  testing::write_bytes(users, Bytes(4080, 0x11));
  testing::write_bytes(settings, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 0, 9});

  struct Case {
    const char* what;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"nothing done yet", [] {}},
      {"a failed dump",
       [&] {
         silent = true;
         send(kvl::MemDump{});
         silent = false;
         dialogs.warnings.clear();
         dialogs.events.clear();
       }},
      {"both files imported",
       [&] {
         dialogs.paths = {users, settings};
         send(kvl::ImportCards{});
         send(kvl::ImportSettings{});
       }},
      {"edits",
       [&] {
         send(kvl::CardEdited{0, true, "AB"});
       }},
  };
  const Bytes handle = device.memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    wire->requests.clear();
    const std::size_t boxes = dialogs.wait_boxes.size();
    send(kvl::MemUpload{});
    EXPECT_EQ(dialogs.warnings, std::vector<std::string>{kNoDumpWarning});
    EXPECT_TRUE(dialogs.questions.empty());
    EXPECT_EQ(dialogs.wait_boxes.size(), boxes);
    EXPECT_TRUE(wire->requests.empty());
    EXPECT_EQ(device.memory, handle);
    EXPECT_FALSE(app.image_source.has_value());
    dialogs.warnings.clear();
  }
}

// An image dumped from one handle and uploaded onto another would copy one handle's users into
// another: whatever the port, the handle is read first and, when it is not as read, written
// only when the operator says so, No being the default.
TEST_F(KvLHandler, UploadOntoAnotherHandleAsksFirst) {
  device.set_text("Store 1");
  update(app, msg::SerialChoice{"COM3"}, fx);  // the text record is read on connection
  send(kvl::MemDump{});
  ASSERT_EQ(app.image_source->device_text, "Store 1");
  send(kvl::CardEdited{0, true, "0102"});
  const Bytes image = app.memory_image;
  const ImageSource source = *app.image_source;

  // Another handle on another port.
  sim::KvLDevice other;
  other.set_text("Office");
  const Bytes other_memory = other.memory;
  FakeWire* other_wire = backend.add_port("COM4").get();
  other_wire->responder = [&other](ByteView request) { return other.receive(request); };
  update(app, msg::SerialChoice{"COM4"}, fx);
  ASSERT_EQ(app.device_text, "Office");
  const auto writes = [&] {
    return std::count_if(other_wire->requests.begin(), other_wire->requests.end(),
                         [](const Bytes& r) { return r[0] == 0x02; });
  };

  const std::string question =
      "Ручка на COM4 не та, с которой считаны данные, или её изменили после чтения: другой "
      "текст ручки («Office»), пользователей 0, а не 5, настройки.\nДанные: Store 1, COM3, "
      "считаны " +
      display_time(format_time(fixed_local_time(), backups::kTimePattern)) +
      ".\nЗаписать их в эту ручку?";
  dialogs.yes_no_answers = {false};
  send(kvl::MemUpload{});
  EXPECT_EQ(dialogs.questions, std::vector<std::string>{question});
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(other.memory, other_memory);

  // On purpose: the users of the first handle go to the second.
  dialogs.yes_no_answers = {true};
  send(kvl::MemUpload{});
  EXPECT_EQ(dialogs.questions, (std::vector<std::string>{question, question}));
  EXPECT_EQ(other.memory[16], 0x01);
  EXPECT_EQ(other.memory[17], 0x02);
  EXPECT_TRUE(dialogs.warnings.empty());
  // The data is still the first handle's, as read.
  EXPECT_EQ(app.image_source, source);
  EXPECT_EQ(app.memory_image, image);

  // Back on the handle it came from, as it was read: no question.
  update(app, msg::SerialChoice{"COM3"}, fx);
  wire->requests.clear();
  send(kvl::MemUpload{});
  EXPECT_EQ(dialogs.questions.size(), 2u);
  EXPECT_FALSE(wire->requests.empty());
  EXPECT_EQ(device.memory[16], 0x01);
  // Nothing left to write there now: said, and nothing sent.
  wire->requests.clear();
  send(kvl::MemUpload{});
  EXPECT_EQ(dialogs.questions.size(), 2u);
  EXPECT_EQ(dialogs.informations, std::vector<std::string>{"Изменений нет, ничего не записано"});
  EXPECT_TRUE(std::none_of(wire->requests.begin(), wire->requests.end(),
                           [](const Bytes& r) { return r[0] == 0x02; }));
}

// The PIN field shows what the next upload writes, also after a settings file is imported.
TEST_F(KvLHandler, SettingsImportRebuildsThePinText) {
  send(kvl::MemDump{});
  ASSERT_EQ(app.admin_pin_text, "123456");
  const auto source = app.image_source;
  testing::TempFolder folder;
  const std::string settings = folder.file("settings.velt");
  testing::write_bytes(settings, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7, 6, 5, 4});
  dialogs.paths = {settings};
  send(kvl::ImportSettings{});
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(app.admin_pin_text, "987654");
  EXPECT_EQ(app.image_source, source);

  // A file of the wrong size changes neither the image nor the field.
  testing::write_bytes(settings, Bytes(15, 0));
  dialogs.paths = {settings};
  send(kvl::ImportSettings{});
  EXPECT_EQ(app.admin_pin_text, "987654");

  send(kvl::MemUpload{});
  EXPECT_EQ(device.memory[10], 9);
  EXPECT_EQ(device.memory[15], 4);
}

// The screen says when its data came from a file: from a users or settings file imported into
// the image until the next successful dump; a file that was refused changes nothing.
TEST_F(KvLHandler, ImportedFilesMarkTheImageUntilTheNextDump) {
  testing::TempFolder folder;
  const std::string users = folder.file("cards.velt");
  const std::string settings = folder.file("settings.velt");
  testing::write_bytes(users, Bytes(4079, 0xFF));
  testing::write_bytes(settings, Bytes(16, 0));
  const auto import = [&](KvLMessage message, const std::string& path) {
    dialogs.paths = {path};
    send(std::move(message));
  };

  import(kvl::ImportCards{}, users);  // one byte short: refused
  EXPECT_FALSE(app.image_from_file);
  testing::write_bytes(users, Bytes(4080, 0xFF));
  import(kvl::ImportCards{}, users);
  EXPECT_TRUE(app.image_from_file);
  send(kvl::MemDump{});
  EXPECT_FALSE(app.image_from_file);
  ASSERT_TRUE(app.image_source.has_value());

  import(kvl::ImportSettings{}, folder.file("missing.velt"));
  EXPECT_FALSE(app.image_from_file);
  import(kvl::ImportSettings{}, settings);
  EXPECT_TRUE(app.image_from_file);
  // Edits are the operator's own: they mark nothing.
  send(kvl::MemDump{});
  send(kvl::CardEdited{0, true, "AB"});
  EXPECT_FALSE(app.image_from_file);
}

TEST_F(KvLHandler, AnUploadTheHandleDoesNotKeepWarnsAndKeepsTheEditedImage) {
  send(kvl::MemDump{});
  send(kvl::CardEdited{3, true, "0102030405"});
  app.keep_alive = true;
  const Bytes image = app.memory_image;
  device.ignores_writes = true;
  trace.str("");

  send(kvl::MemUpload{});

  EXPECT_EQ(dialogs.events,
            (std::vector<std::string>{"wait-open", "wait-close", "wait-open", "wait-close",
                                      "wait-open", "wait-close",
                                      "warning:Данные в ручке не совпадают с записанными\n"
                                      "Ручка может быть записана лишь частично."}));
  EXPECT_EQ(app.memory_image, image);
  EXPECT_TRUE(app.keep_alive);
  // The edited user's UID bytes, by address only.
  EXPECT_NE(trace.str().find("Read back after upload differs at 0040-0044\n"), std::string::npos)
      << trace.str();
  EXPECT_EQ(trace.str().find("Обновление данных ручки.."), std::string::npos);
}

TEST_F(KvLHandler, ClockAndTextRecord) {
  send(kvl::TimeSync{});
  EXPECT_EQ(app.time_text, "14:05:09 21.03.2025");
  ASSERT_EQ(wire->requests.size(), 1u);
  EXPECT_EQ(wire->requests[0],
            (Bytes{0x00, 0x00, 0x00, 0x07, 0x09, 0x05, 0x14, 0x21, 0x00, 0x03, 0x25}));

  app.device_text = "Office";
  send(kvl::CustomDataChange{""});
  EXPECT_EQ(app.device_text, std::optional<std::string>(""));
  EXPECT_EQ(wire->requests.size(), 1u);  // the device is not contacted
  send(kvl::SaveCustomData{});
  Bytes erased_text = {0x82, 0x00, 0x00, 0x40};
  erased_text.resize(68, 0xFF);
  ASSERT_EQ(wire->requests.size(), 2u);
  EXPECT_EQ(wire->requests[1], erased_text);
  EXPECT_TRUE(dialogs.events.empty());
}

TEST_F(KvLHandler, TabsAndEdits) {
  const std::pair<KvLMessage, std::uint8_t> tabs[] = {
      {kvl::SettingsTab{}, 0}, {kvl::CardsTab{}, 1}, {kvl::JournalTab{}, 2}};
  for (const auto& [message, tab] : tabs) {
    send(message);
    EXPECT_EQ(app.kvl_tab, tab);
  }
  send(kvl::AdminPasswdEdited{"12"});
  EXPECT_EQ(app.admin_pin_text, "120000");
  send(kvl::SettingsUpdate{3, "PIN и UID"});
  send(kvl::CardEdited{1, true, "AB"});
  EXPECT_EQ(app.memory_image[3], 3);
  EXPECT_EQ(app.memory_image[32], 0xAB);
  EXPECT_TRUE(wire->requests.empty());
}

TEST_F(KvLHandler, AUserTextThatDoesNotEncodeChangesNothing) {
  const Bytes before = app.memory_image;
  send(kvl::CardEdited{0, true, "XYZ"});
  send(kvl::CardEdited{0, false, "1234567"});
  send(kvl::CardEdited{255, true, "AB"});
  EXPECT_EQ(app.memory_image, before);
  EXPECT_EQ(trace.str(), "некорректный формат\nнекорректный формат\nнекорректный формат\n");
}

TEST_F(KvLHandler, ScreenMessagesReachTheHandlerOnlyForAKvL) {
  for (std::optional<DeviceKind> kind :
       {std::optional(DeviceKind::KvR), std::optional<DeviceKind>()}) {
    app.device_kind = kind;
    send(kvl::MemDump{});
    send(kvl::CardsTab{});
  }
  EXPECT_TRUE(wire->requests.empty());
  EXPECT_TRUE(dialogs.events.empty());
  EXPECT_EQ(app.kvl_tab, 2);
}

// A wait box that could not be shown does not stop the transfer or its warning.
class NoWaitBox : public FakeDialogs {
 public:
  std::unique_ptr<WaitBox> show_wait_window() override { return nullptr; }
};

TEST_F(KvLHandler, TransfersWithoutAWaitBox) {
  NoWaitBox boxless;
  Effects effects{link, boxless, fixed_local_time, trace};
  update(app, msg::KvL{kvl::MemDump{}}, effects);
  EXPECT_EQ(app.admin_pin_text, "123456");
  silent = true;
  update(app, msg::KvL{kvl::MemUpload{}}, effects);
  EXPECT_EQ(boxless.warnings, std::vector<std::string>{kWarning});
}

}  // namespace
}  // namespace velt

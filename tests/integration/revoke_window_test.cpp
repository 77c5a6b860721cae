// Revoking a lost card through the window: two simulated handles on pseudo-terminals, one
// holding the card, a revoke job made in the site registry (a real SQLite file), each handle
// connected and read in the window. The holder's screen says so and offers one button; "Да"
// removes the card from that handle only, and the job's statuses say so.
#include <gtest/gtest.h>

#include <QPushButton>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/kvl_device.hpp"
#include "support/fake_dialogs.hpp"
#include "support/served_device.hpp"
#include "support/temp_folder.hpp"
#include "support/window_driver.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/port_name.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/registry/recorder.hpp"

namespace velt {
namespace {

using namespace velt::testing;

constexpr const char* kDump = "Выгрузка v";
constexpr const char* kUpload = "Загрузка ^";
constexpr const char* kRevoke = "Отозвать карты";
constexpr const char* kLostCard = "04a1b2c3";
constexpr const char* kPendingLine = "Для этой ручки есть отзыв карт: 04a1b2c3";
constexpr const char* kUnnamedHint =
    "У ручки нет имени: задайте его на вкладке «Параметры» (текст ручки, «Сохранить»)";

// A handle's memory: cards by slot, a PIN in slot 1 and one journal record.
Bytes memory_with(const std::vector<std::pair<std::size_t, std::string>>& users) {
  Bytes m(sim::KvLDevice::kMemorySize, 0xFF);
  std::fill(m.begin(), m.begin() + 16, 0);
  m[8] = 0x31;
  for (const auto& [slot, uid] : users) EXPECT_TRUE(kvl::edit_card(m, slot, true, uid));
  kvl::edit_card(m, 0, false, "1975");
  const Byte record[16] = {0,    0,    0x08, 0x21, 5,    0x03, 0x25, 0,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(std::begin(record), std::end(record), m.begin() + 4096);
  return m;
}

std::size_t writes_to(sim::Served<sim::KvLDevice>& served) {
  std::size_t n = 0;
  served.inspect([&](sim::KvLDevice& d) {
    for (const Bytes& r : d.requests) n += !r.empty() && r[0] == kvl::KVL_WRITE_MEMORY;
  });
  return n;
}

Bytes memory_of(sim::Served<sim::KvLDevice>& served) {
  Bytes m;
  served.inspect([&](sim::KvLDevice& d) { m = d.memory; });
  return m;
}

class RevokeWindow : public ::testing::Test {
 protected:
  void SetUp() override { gui(); }
  void TearDown() override {
    host_.reset();
    settle();
  }

  // The program on `ports`, recording in the registry of the data folder.
  void start(const std::vector<std::string>& ports) {
    host_ = start_program(rig_.link, dialogs_, trace_, ports, program_logo(),
                          data_.file("velt/backups"));
    host_->set_registry(&recorder_);
    settle();
  }
  QWidget& window() { return host_->window(); }
  void press(const std::string& label) {
    click(button(window(), label));
    settle();
  }
  // Connects the handle on `port` and reads it.
  void read(const std::string& port) {
    const std::string name = canonical_port_name(port);
    if (host_->app().selected_port != name) choose(pick_list(window(), name), name);
    ASSERT_EQ(host_->app().selected_port, name);
    press(kDump);
    ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  }
  bool revoke_offered() {
    for (auto* b : shown<QPushButton>(window())) {
      if (shown_text(*b) == qs(kRevoke)) return true;
    }
    return false;
  }
  registry::Storage& store() {
    registry::Storage* s = recorder_.storage();
    if (s == nullptr) throw std::runtime_error("the registry did not open");
    return *s;
  }
  // The registry knows both handles from an earlier read, and the card is revoked.
  registry::Job revoke_lost_card() {
    const std::vector<std::pair<const Bytes*, std::string>> handles = {{&holder_memory_, "Door 1"},
                                                                       {&other_memory_, "Door 2"}};
    for (const auto& [memory, name] : handles) {
      auto recorded = store().record_handle_read(registry::handle_read(
          *memory, "ttyUSB0", "KV-L", name, "2025-03-20 10:00:00", std::nullopt));
      EXPECT_TRUE(recorded) << recorded.error();
    }
    auto job = store().revoke(kLostCard, "2025-03-20 11:00:00");
    EXPECT_TRUE(job) << job.error();
    return job ? job.value() : registry::Job{};
  }

  TempFolder data_;
  SerialRig rig_{std::chrono::seconds{150}};
  FakeDialogs dialogs_;
  std::ostringstream trace_;
  std::vector<std::string> notices_;
  registry::Recorder recorder_{sqlite_registry_opener(data_.file("velt")), trace_,
                               [this](const std::string& t) { notices_.push_back(t); }};
  std::unique_ptr<ui::qt::Host> host_;

  const Bytes holder_memory_ = memory_with({{0, "04A1B2C3"}, {5, "11223344"}});
  const Bytes other_memory_ = memory_with({{0, "55667788"}});
};

TEST_F(RevokeWindow, TheCardGoesFromTheHandleThatHoldsItOnlyAndOnlyOnYes) {
  const registry::Job job = revoke_lost_card();
  ASSERT_EQ(job.handles.size(), 2u);
  auto a = serve_device(kvl_handle("Door 1", holder_memory_));
  auto b = serve_device(kvl_handle("Door 2", other_memory_));
  start({a.port(), b.port()});

  read(a.port());
  EXPECT_TRUE(has_label(window(), kPendingLine));
  EXPECT_TRUE(revoke_offered());
  EXPECT_FALSE(has_label(window(), kUnnamedHint));

  // The other handle: no line, no button (the holder's line went with its port).
  read(b.port());
  EXPECT_FALSE(has_label(window(), kPendingLine));
  EXPECT_FALSE(revoke_offered());

  read(a.port());
  ASSERT_TRUE(revoke_offered());
  // The question's default: nothing written, the line stays.
  press(kRevoke);
  ASSERT_EQ(dialogs_.questions.size(), 1u);
  EXPECT_NE(dialogs_.questions[0].find(kLostCard), std::string::npos) << dialogs_.questions[0];
  EXPECT_EQ(writes_to(a), 0u);
  EXPECT_TRUE(has_label(window(), kPendingLine));

  dialogs_.yes_no_answers.push_back(true);
  press(kRevoke);
  EXPECT_EQ(dialogs_.questions.size(), 2u);
  ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  // Slot 1's card is gone, its PIN and everything else of the handle stay.
  Bytes expected = holder_memory_;
  ASSERT_TRUE(kvl::edit_card(expected, 0, true, ""));
  EXPECT_EQ(memory_of(a), expected);
  EXPECT_EQ(kvl::user_rows(memory_of(a))[0], (kvl::RowTexts{"", "1975"}));
  EXPECT_EQ(writes_to(b), 0u);
  EXPECT_EQ(memory_of(b), other_memory_);
  EXPECT_FALSE(has_label(window(), kPendingLine));
  EXPECT_FALSE(revoke_offered());
  // The screen shows the handle as it now is: an upload finds nothing to write.
  EXPECT_EQ(kvl::user_rows(host_->app().memory_image)[0].uid, "");
  const std::size_t written = writes_to(a);
  press(kUpload);
  EXPECT_TRUE(dialogs_.questions.size() == 2u) << dialogs_.questions.back();
  EXPECT_EQ(writes_to(a), written);

  auto jobs = store().jobs(std::string(kLostCard));
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  const auto& handles = jobs->front().handles;
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].handle, "Door 1");
  EXPECT_EQ(handles[0].status.state, registry::JobState::Done);
  ASSERT_TRUE(handles[0].status.backup.has_value());
  // The backup named holds what the write overwrote.
  const std::string kept = slurp(path_from_utf8(*handles[0].status.backup));
  EXPECT_EQ(Bytes(kept.begin(), kept.end()), kvl::region_of(holder_memory_));
  EXPECT_EQ(handles[1].handle, "Door 2");
  EXPECT_EQ(handles[1].status.state, registry::JobState::NotHeld);
  auto where = store().where(kLostCard);
  ASSERT_TRUE(where) << where.error();
  EXPECT_TRUE(where->empty());
  // The two handles stayed two: every read before a write joined the handle it was.
  auto known = store().handles();
  ASSERT_TRUE(known) << known.error();
  EXPECT_EQ(known->size(), 2u);
  EXPECT_TRUE(notices_.empty()) << notices_.front();
}

TEST_F(RevokeWindow, AWriteCutOffMarksNothingAndSaysWhatWasNotDone) {
  revoke_lost_card();
  // The line goes dead at the first write to the handle.
  auto a = serve_device(kvl_handle("Door 1", holder_memory_),
                        {.aimed = sim::AimedFault{.prefix = {0x02}, .nth = 1, .hang_up = true}});
  start({a.port()});
  read(a.port());
  dialogs_.yes_no_answers.push_back(true);
  press(kRevoke);
  ASSERT_EQ(dialogs_.warnings.size(), 1u);
  const std::string& warning = dialogs_.warnings[0];
  EXPECT_EQ(warning.rfind("Карты не отозваны, задания не выполнены: 04a1b2c3\n", 0), 0u) << warning;
  auto jobs = store().jobs(std::string(kLostCard));
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().handles.at(0).status.state, registry::JobState::Pending);
  // The warning names the backup of what the handle held before the write.
  auto known = store().handles();
  ASSERT_TRUE(known) << known.error();
  ASSERT_TRUE(known->at(0).last_backup.has_value());
  EXPECT_NE(warning.find(*known->at(0).last_backup), std::string::npos) << warning;
  EXPECT_TRUE(has_label(window(), kPendingLine));
}

TEST_F(RevokeWindow, AnUnnamedHandleIsAskedForANameAndItsUploadReadIsRecorded) {
  auto a = serve_device(kvl_handle("", holder_memory_));
  start({a.port()});
  read(a.port());
  EXPECT_TRUE(has_label(window(), kUnnamedHint));
  EXPECT_FALSE(revoke_offered());

  // The upload's own read before writing is a read of this handle like any other.
  press(kUpload);
  EXPECT_EQ(dialogs_.informations, std::vector<std::string>{"Изменений нет, ничего не записано"});
  auto known = store().handles();
  ASSERT_TRUE(known) << known.error();
  ASSERT_EQ(known->size(), 1u);
  EXPECT_EQ(known->front().reads, 2u);
  ASSERT_TRUE(known->front().last_backup.has_value());
  EXPECT_EQ(std::filesystem::file_size(path_from_utf8(*known->front().last_backup)),
            kvl::kRegionSize);
  EXPECT_TRUE(notices_.empty()) << notices_.front();
}

}  // namespace
}  // namespace velt

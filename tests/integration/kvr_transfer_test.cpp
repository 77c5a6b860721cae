// Cell save and OSDP settings through the real Qt serial backend, against the simulated
// reader on a pseudo-terminal, with the real reply delay and waits.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "sim/kvr_device.hpp"
#include "support/fake_dialogs.hpp"
#include "support/served_device.hpp"
#include "update/app.hpp"
#include "update/effects.hpp"
#include "update/kvr_cells.hpp"
#include "update/kvr_osdp.hpp"
#include "utils/identify.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;
using IdKind = kvr::IdentifierType::Kind;
using EncKind = kvr::EncryptionMethod::Kind;

class KvRTransfer : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any fixture is built, so every test shares one core
  // application.
  static void SetUpTestSuite() { testing::core_app(); }

  void SetUp() override {
    // The device is shared, so the served reader and the test's inspect calls reach the same
    // simulated object.
    auto device = std::make_shared<sim::KvRDevice>();
    // Old cells in every slot: the save must clear them.
    for (auto& slot : device->cells) slot = Bytes{0xE2, 0, 0, 0x18, 0, 1, 0};
    // reader_ is optional so it can be built here, after the slots are filled, rather than at
    // fixture construction.
    reader_.emplace(rig_.connect(device));
  }

  testing::SerialRig rig_{60s};  // the real reply delay
  std::optional<sim::Served<sim::KvRDevice>> reader_;
  testing::FakeDialogs dialogs_;
  std::ostringstream trace_;
  // Members are built in declaration order, so rig_, dialogs_ and trace_ exist before fx_ takes
  // them.
  Effects fx_{rig_.link, dialogs_, system_local_time, trace_};
  App app_;
};

// One cell of each identifier kind, in slots 0 to 2. The Classic and DESFire keys end in
// recognisable byte runs (0C0D0E0F and CCDDEEFF), which lets the save test check that the trace
// never prints them.
std::vector<kvr::WriteCellData> three_cells() {
  kvr::WriteCellData khz;
  khz.cell_number = 0;
  khz.end_valid_cells = false;
  khz.output_length_bits = 26;
  khz.identifier_type = {IdKind::Khz125};
  khz.specific = kvr::Khz125Data{true, false, true};
  khz.name = "Проходная";

  kvr::WriteCellData classic;
  classic.cell_number = 1;
  classic.end_valid_cells = false;
  classic.right_parity = classic.left_parity = true;
  classic.output_length_bits = 34;
  classic.identifier_type = {IdKind::MifareClassic};
  kvr::MifareClassicData c;
  c.authentication = true;
  c.block_number = 4;
  c.encryption = {EncKind::Aes128};
  c.key = "000102030405060708090A0B0C0D0E0F";
  classic.specific = c;

  kvr::WriteCellData desfire;
  desfire.cell_number = 2;
  desfire.speed = kvr::WiegandSpeed::X2;
  desfire.identifier_type = {IdKind::MifareDesfire};
  kvr::MifareDesfireData d;
  d.aid = "F51230";
  d.fid = 1;
  d.encryption = {EncKind::TripleK3Des};
  d.key = "00112233445566778899AABBCCDDEEFF0011223344556677";
  desfire.specific = d;
  return {khz, classic, desfire};
}

TEST_F(KvRTransfer, SavedCellsAreStoredSlotBySlot) {
  app_.cells = three_cells();
  // The single yes answer the save is given for its question.
  dialogs_.yes_no_answers.push_back(true);
  kvr::save_cells(app_, fx_);

  EXPECT_EQ(dialogs_.warnings, std::vector<std::string>{});
  // The five missing elements are value-initialised to false, so exactly slots 0 to 2 must be
  // marked.
  EXPECT_EQ(app_.cell_status, (std::array<bool, 8>{true, true, true}));
  std::vector<Bytes> expected;
  // Expected bytes come from kvr::encode_cell itself, so this checks which slot each cell lands in
  // rather than how it is encoded.
  for (const auto& cell : app_.cells) expected.push_back(kvr::encode_cell(cell, fx_)->payload);
  reader_->inspect([&](sim::KvRDevice& device) {
    for (std::size_t slot = 0; slot < sim::KvRDevice::kSlots; ++slot) {
      if (slot < expected.size()) {
        EXPECT_EQ(device.cells[slot], expected[slot]) << "slot " << slot;
      } else {
        // Slots 3 to 7 held old cells from SetUp, so finding them unused proves the save cleared
        // them.
        EXPECT_FALSE(device.used(slot)) << "slot " << slot;
      }
    }
  });
  const std::string trace = trace_.str();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(trace.find("--CELL " + std::to_string(i) + " SAVED--\n"), std::string::npos);
  }
  EXPECT_NE(trace.find("Final cell_status: [true, true, true, false, false, false, false, false]"),
            std::string::npos);
  EXPECT_EQ(trace.find("0C, 0D, 0E"), std::string::npos);  // Classic key hidden
  EXPECT_EQ(trace.find("CC, DD, EE"), std::string::npos);  // DESFire key hidden
}

TEST_F(KvRTransfer, OsdpSettingsWrittenAndReadBack) {
  kvr::select_baudrate(app_, "115200");
  kvr::set_address(app_, "250");
  app_.osdp_settings.secure_channel = true;
  // The key mixes lower and upper case hex; the 16 bytes expected below show both parse alike.
  kvr::change_encryption_key(app_, "0123456789abcdef0123456789ABCDEF");
  app_.khz125_on = true;
  kvr::write_osdp_settings(app_, fx_);

  reader_->inspect([&](sim::KvRDevice& device) {
    EXPECT_EQ(device.baud_index, 4);
    EXPECT_EQ(device.address, 250);
    EXPECT_TRUE(device.secure_channel);
    EXPECT_FALSE(device.aux_flag);
    EXPECT_EQ(device.key, (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45,
                                 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_TRUE(device.khz125_on);
    device.aux_flag = true;  // as another tool might have left it
  });

  // Settings are reset before the read, so everything compared afterwards comes from the device.
  // This includes the aux_flag the device was given after the write.
  const OsdpSettings written = app_.osdp_settings;
  app_.osdp_settings = {};
  kvr::read_osdp_settings(app_, fx_);
  EXPECT_EQ(app_.osdp_settings,
            (OsdpSettings{written.baud_index, written.device_address, true, true}));
}

// A status reply to one chosen slot spoiled once: cut short (the rest never comes), or so late
// that the exchange has long given up on it. The slot is asked once more before it counts, so
// the save confirms the cell at its first write and the probe reads every slot right.
struct SpoiledStatus {
  const char* name;
  sim::AimedFault fault;
};

// The fault matches requests by the first four bytes of the real status frame for this slot, so
// only this slot's status requests are aimed at. nth counts from 1 among those requests.
std::vector<SpoiledStatus> spoiled_status_of_slot(Byte slot, std::size_t nth = 1) {
  const Bytes status_request = kvr::build_frame(kvr::CMD_CELL_STATUS, Bytes{slot});
  const Bytes prefix(status_request.begin(), status_request.begin() + 4);
  return {{"cut to 3 bytes", sim::AimedFault{.prefix = prefix, .nth = nth, .cut_to = 3}},
          {"empty", sim::AimedFault{.prefix = prefix, .nth = nth, .cut_to = 0}},
          {"late", sim::AimedFault{.prefix = prefix, .nth = nth, .late_by = 60s}}};
}

// Each case builds its own rig and an empty device, because the fault is fixed when the device is
// connected.
TEST(KvRSpoiledStatus, TheSaveStillConfirmsTheCellAtItsFirstWrite) {
  testing::core_app();
  // The save reads every slot once after the clear: the second status request of slot 1 is
  // the check after its write.
  for (const auto& c : spoiled_status_of_slot(1, 2)) {
    SCOPED_TRACE(c.name);
    testing::SerialRig rig{60s};
    auto device = std::make_shared<sim::KvRDevice>();
    auto served = rig.connect(device, {.aimed = c.fault});
    testing::FakeDialogs dialogs;
    std::ostringstream trace;
    Effects fx{rig.link, dialogs, system_local_time, trace};
    App app;
    app.cells = three_cells();
    dialogs.yes_no_answers.push_back(true);
    kvr::save_cells(app, fx);

    EXPECT_EQ(dialogs.warnings, std::vector<std::string>{});
    EXPECT_EQ(app.cell_status, (std::array<bool, 8>{true, true, true}));
    const std::string out = trace.str();
    EXPECT_EQ(out.find("NOPE"), std::string::npos) << out;
    // Counts every occurrence of the line; the search resumes one past the last hit. Exactly one
    // means the spoiled reply led to a new status request, not a second write.
    std::size_t writes = 0;
    for (auto at = out.find("trying to save cell 1\n"); at != std::string::npos;
         at = out.find("trying to save cell 1\n", at + 1)) {
      ++writes;
    }
    EXPECT_EQ(writes, 1u) << out;
    EXPECT_NE(out.find("--CELL 1 SAVED--\n"), std::string::npos) << out;
    // Slots 0 to 2 must hold cells on the device itself, not only in app.cell_status.
    served.inspect([](sim::KvRDevice& d) {
      for (std::size_t slot = 0; slot < 3; ++slot) EXPECT_TRUE(d.used(slot)) << slot;
    });
  }
}

// With nth at its default of 1, the very first status request for slot 4 is spoiled.
TEST(KvRSpoiledStatus, TheProbeStillReadsEverySlotRight) {
  testing::core_app();
  for (const auto& c : spoiled_status_of_slot(4)) {
    SCOPED_TRACE(c.name);
    testing::SerialRig rig{60s};
    auto device = std::make_shared<sim::KvRDevice>();
    // Slot 4 is the spoiled one; slot 5 is a used neighbour with different bytes. Slot 4 must
    // still read true from its own repeated request.
    device->cells[4] = Bytes{0x80, 0, 0, 0x18, 0, 1, 0};
    device->cells[5] = Bytes{0xA0, 0, 0, 0x18, 0, 1, 0};
    auto served = rig.connect(device, {.aimed = c.fault});
    std::ostringstream trace;
    CellStatus status{};
    // ASSERT, because the status compared next means nothing if the probe failed.
    ASSERT_TRUE(probe_cells(rig.link, trace, status, "Initial "));
    EXPECT_EQ(status, (CellStatus{false, false, false, false, true, true, false, false}))
        << trace.str();
    EXPECT_NE(trace.str().find("Cell 4 status: true\n"), std::string::npos) << trace.str();
  }
}

}  // namespace
}  // namespace velt

// The reader screen's messages: list and field edits, the reader exchanges they start, and the
// card-read test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvr/reader_rig.hpp"
#include "support/temp_folder.hpp"
#include "update/update.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt {
namespace {

using kvr::IdentifierType;

// Each test drives the reader screen only through update_kvr, as the screen would, using the rig's
// scripted dialogs, simulated device, recording wire and trace stream; add_cells sends one AddCell
// message per cell.
struct KvRHandler : ::testing::Test, testing::ReaderRig {
  void send(const KvRMessage& message) { update_kvr(app, message, fx); }
  void add_cells(int n) {
    for (int i = 0; i < n; ++i) send(kvr::AddCell{});
  }
};

TEST_F(KvRHandler, FieldEditsApplyOnlyInsideTheList) {
  add_cells(3);
  send(kvr::SetCell{1});
  send(kvr::UpdateField{"identifier_type", "125 кГц"});
  // An edit goes to the selected cell, and "+26" parses to 26 just as in the cell record.
  send(kvr::UpdateField{"output_length_bits", "+26"});
  EXPECT_EQ(app.cells[1].identifier_type.kind, IdentifierType::Kind::Khz125);
  EXPECT_EQ(app.cells[1].output_length_bits, 26);

  const auto before = app.cells;
  // end_valid_cells cannot be set through the editor, so the list is unchanged.
  send(kvr::UpdateField{"end_valid_cells", "true"});
  EXPECT_EQ(app.cells, before);

  // The selection may point past the three cells; edits and exports there do nothing and no dialog
  // opens.
  send(kvr::SetCell{7});
  EXPECT_EQ(app.selected_cell, 7u);
  send(kvr::UpdateField{"cell_number", "5"});
  send(kvr::ExportCell{7});
  EXPECT_EQ(app.cells, before);
  EXPECT_TRUE(dialogs.file_calls.empty());

  // With nothing selected, edits are dropped as well, and none of these steps sends anything to
  // the reader.
  app.selected_cell.reset();
  send(kvr::UpdateField{"cell_number", "5"});
  EXPECT_EQ(app.cells, before);
  EXPECT_TRUE(wire->requests.empty());
}

// Neither a keystroke too many in the name nor a re-pick of the chosen type loses what was
// entered.
TEST_F(KvRHandler, EditsNeverThrowAValueAway) {
  add_cells(1);
  send(kvr::UpdateField{"identifier_type", "MIFARE DESFire"});
  send(kvr::UpdateField{"aid", "F51230"});
  send(kvr::UpdateField{"encryption", "AES-128"});
  send(kvr::UpdateField{"key", "00112233445566778899AABBCCDDEEFF"});
  send(kvr::UpdateField{"name", "Склад 12345"});  // 16 bytes
  const auto before = app.cells;

  send(kvr::UpdateField{"name", "Склад 123456"});  // 17 bytes
  send(kvr::UpdateField{"identifier_type", "MIFARE DESFire"});
  EXPECT_EQ(app.cells, before);
  EXPECT_EQ(app.cells[0].name, "Склад 12345");

  // Another type still starts from its defaults.
  send(kvr::UpdateField{"identifier_type", "125 кГц"});
  EXPECT_EQ(app.cells[0].specific, kvr::SpecificData{kvr::Khz125Data{}});
  EXPECT_TRUE(wire->requests.empty());
}

TEST_F(KvRHandler, AddAndRemoveKeepTheListInvariants) {
  // Nine adds leave eight cells with the last one selected; a remove with cell 0 selected still
  // drops the last cell.
  add_cells(9);
  EXPECT_EQ(app.cells.size(), 8u);
  EXPECT_EQ(app.selected_cell, 7u);
  send(kvr::SetCell{0});
  send(kvr::RemoveCell{});
  EXPECT_EQ(app.cells.size(), 7u);
  EXPECT_EQ(app.selected_cell, 6u);
  EXPECT_EQ(app.last_cell_index, 6u);
  EXPECT_TRUE(app.cells.back().end_valid_cells);
  EXPECT_FALSE(app.cells.front().end_valid_cells);
}

TEST_F(KvRHandler, DeleteAllCellsAsksAndNeverTalksToTheReader) {
  add_cells(3);
  const auto last = app.last_cell_index;
  // The first answer is no, which keeps the list and the selection; the second is yes, which
  // empties the list and clears the selection, while last_cell_index keeps its value.
  for (bool yes : {false, true}) {
    dialogs.yes_no_answers.push_back(yes);
    send(kvr::DeleteAllCells{});
    EXPECT_EQ(app.cells.size(), yes ? 0u : 3u);
    EXPECT_EQ(app.selected_cell.has_value(), !yes);
  }
  EXPECT_EQ(dialogs.questions,
            std::vector<std::string>(2, "Вы уверены, что хотите удалить все ячейки?"));
  EXPECT_EQ(app.last_cell_index, last);
  EXPECT_TRUE(wire->requests.empty());
}

TEST_F(KvRHandler, TestPrintsTheCardData) {
  device.card = {0x04, 0x5A, 0x0C};
  // The Test message sends one read-card request and traces the device's full reply frame as a hex
  // list; the expected frame is built here with the simulator's own framing.
  send(kvr::Test{});
  EXPECT_EQ(wire->requests, (std::vector<Bytes>{{0xFD, 0x03, 0x02, 0x25, 0xDF}}));
  const Bytes reply = sim::KvRDevice::frame(kvr::CMD_READ_CARD, Bytes{0x00, 0x04, 0x5A, 0x0C});
  EXPECT_EQ(trace_lines().back(), "CARD DATA: " + hex2_list(reply));
  EXPECT_EQ(trace_lines().back().substr(0, 31), "CARD DATA: [FD, 03, 06, 00, 04,");
}

TEST_F(KvRHandler, TestShowsTheCardOrSaysThereIsNone) {
  struct Case {
    const char* what;
    Bytes card;
    bool silent;
    const char* shown;
  };
  // A card gives its UID text; an empty card and a reader that does not answer both give the
  // no-card message, and a trace line is written in every case.
  const Case cases[] = {
      {"card", {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, false, "Карта: 04A1B2C3D4E5F6"},
      {"no card", {}, false, "Карта не обнаружена"},
      {"no answer", {0x04, 0xA1}, true, "Карта не обнаружена"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device.card = c.card;
    device.silent = c.silent;
    dialogs.informations.clear();
    // Clearing the trace makes sure the line checked belongs to this case.
    trace.str("");
    send(kvr::Test{});
    EXPECT_EQ(dialogs.informations, std::vector<std::string>{c.shown});
    // The trace line stays as it was.
    ASSERT_FALSE(trace_lines().empty());
    EXPECT_EQ(trace_lines().back().substr(0, 11), "CARD DATA: ");
  }
  EXPECT_TRUE(dialogs.warnings.empty());
}

TEST_F(KvRHandler, TestWithSilentOrFailingReader) {
  // A silent reader traces an empty list; a failed read writes no trace line and no warning, yet
  // the no-card message is still shown.
  device.silent = true;
  send(kvr::Test{});
  EXPECT_EQ(trace_lines().back(), "CARD DATA: []");

  trace.str("");
  // Makes the next read on the wire fail.
  wire->fail_read_at = wire->read_count;
  send(kvr::Test{});
  EXPECT_EQ(trace.str().find("CARD DATA"), std::string::npos);
  EXPECT_EQ(app.cells.size(), 0u);
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(dialogs.informations.back(), "Карта не обнаружена");
}

TEST_F(KvRHandler, SettingsMessages) {
  // These messages change only the app's fields: the address "+12" parses to 12 and the key text
  // keeps its hex digits. Nothing reaches the reader until SaveData writes the address, the key
  // and the 125 kHz switch.
  send(kvr::BaudrateSelected{"19200"});
  send(kvr::AddrSet{"+12"});
  send(kvr::ToggleEncryption{});
  send(kvr::ToggleKHz{});
  send(kvr::EncryptionKeyChange{"de ad be ef"});
  EXPECT_EQ(app.osdp_settings, (OsdpSettings{1, 12, true, false}));
  EXPECT_TRUE(app.khz125_on);
  EXPECT_EQ(app.encryption_key_text, "deadbeef");
  EXPECT_TRUE(wire->requests.empty());

  send(kvr::SaveData{});
  EXPECT_EQ(device.address, 12);
  EXPECT_EQ(device.key, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_TRUE(device.khz125_on);

  // The toggles are undone locally; ReadData then brings back the values the reader holds, so
  // secure_channel is on again.
  send(kvr::ToggleEncryption{});
  send(kvr::ToggleKHz{});
  EXPECT_FALSE(app.osdp_settings.secure_channel);
  EXPECT_FALSE(app.khz125_on);
  send(kvr::ReadData{});
  EXPECT_TRUE(app.osdp_settings.secure_channel);  // as the reader holds it
}

TEST_F(KvRHandler, SaveAndClearReachTheReader) {
  add_cells(2);
  for (std::size_t i = 0; i < 2; ++i) {
    send(kvr::SetCell{i});
    send(kvr::UpdateField{"identifier_type", "ISO 15693"});
  }
  // SaveCells asks first; a yes writes both cells to the reader and cell_status marks their slots
  // as used.
  dialogs.yes_no_answers = {true};
  send(kvr::SaveCells{});
  EXPECT_TRUE(device.used(0) && device.used(1));
  EXPECT_EQ(app.cell_status, (std::array<bool, 8>{true, true}));

  // ClearCells, after a yes, frees the slots on the reader and in cell_status but keeps the app's
  // cell list.
  dialogs.yes_no_answers = {true};
  send(kvr::ClearCells{});
  EXPECT_FALSE(device.used(0) || device.used(1));
  EXPECT_EQ(app.cell_status, (std::array<bool, 8>{}));
  EXPECT_EQ(app.cells.size(), 2u);
}

TEST_F(KvRHandler, ProfileMessagesGoThroughRealFiles) {
  const testing::TempFolder folder;
  const std::string all = folder.file("all.json");
  const std::string one = folder.file("one.json");

  add_cells(2);
  send(kvr::SetCell{1});
  send(kvr::UpdateField{"identifier_type", "MIFARE DESFire"});
  send(kvr::UpdateField{"aid", "abc123"});
  const auto saved = app.cells;

  // Export all writes everything as one file to the first queued path, and export of cell 1 writes
  // to the second. After everything is deleted, import all restores the list exactly. Importing
  // cell 1's file at index 0 gives that cell number 0, and none of these steps talks to the
  // reader.
  dialogs.export_mode_answers = {ExportMode::SingleFile};
  dialogs.paths = {all, one};
  send(kvr::ExportAllCells{});
  send(kvr::ExportCell{1});
  dialogs.yes_no_answers = {true};
  send(kvr::DeleteAllCells{});

  dialogs.paths = {all, one};
  send(kvr::ImportAllCells{});
  EXPECT_EQ(app.cells, saved);
  send(kvr::ImportCell{0});
  EXPECT_EQ(app.cells[0].identifier_type.kind, IdentifierType::Kind::MifareDesfire);
  EXPECT_EQ(app.cells[0].cell_number, 0);
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_TRUE(wire->requests.empty());
}

}  // namespace
}  // namespace velt

/*
 * update_kvr routes each message of the reader screen through std::visit over one Overloaded
 * lambda per message type. Edits of the cell list, the selection and the OSDP settings change App
 * directly or through small kvr helpers, with no device traffic. The buttons that reach the reader
 * or files pass App and Effects to the cell, OSDP and profile handlers. The card test is the only
 * action handled in this file, and it only shows a box.
 */
#include <ostream>
#include <variant>

#include "update/kvr_cells.hpp"
#include "update/kvr_osdp.hpp"
#include "update/kvr_profiles.hpp"
#include "update/update.hpp"
#include "utils/kv_r/card.hpp"
#include "utils/kv_r/cells/cell.hpp"
#include "utils/overloaded.hpp"

namespace velt {
namespace {

constexpr const char* kDeleteAllQuestion = "Вы уверены, что хотите удалить все ячейки?";
constexpr const char* kCardShown = "Карта: ";
constexpr const char* kNoCard = "Карта не обнаружена";

// The card test: the reply in the trace, and what was read in a box.
void test_card(Effects& fx) {
  // The reply is traced by read_card; only the uid taken from it reaches the box.
  const auto reply = kvr::read_card(fx.link, fx.trace);
  // A failed read gives an empty uid, so it shows the same no-card box as a reply that holds no
  // uid.
  const Bytes uid = reply ? kvr::card_uid(reply.value()) : Bytes{};
  fx.dialogs.show_information(uid.empty() ? std::string(kNoCard) : kCardShown + kvr::uid_text(uid));
}

}  // namespace

void update_kvr(App& app, const KvRMessage& message, Effects& fx) {
  std::visit(
      Overloaded{
          [&](const kvr::BaudrateSelected& m) { kvr::select_baudrate(app, m.text); },
          [&](const kvr::AddrSet& m) { kvr::set_address(app, m.text); },
          [&](const kvr::ToggleKHz&) { app.khz125_on = !app.khz125_on; },
          [&](const kvr::AddCell&) {
            kvr::add_cell(app.cells, app.selected_cell, app.last_cell_index);
          },
          [&](const kvr::RemoveCell&) {
            kvr::remove_cell(app.cells, app.selected_cell, app.last_cell_index);
          },
          [&](const kvr::SetCell& m) {
            // Unchecked: an index past the list simply makes edits of it do nothing.
            app.selected_cell = m.index;
          },
          [&](const kvr::ToggleEncryption&) {
            // The flag stays on the screen until the OSDP save, which sends app.osdp_settings with
            // it.
            app.osdp_settings.secure_channel = !app.osdp_settings.secure_channel;
          },
          [&](const kvr::EncryptionKeyChange& m) { kvr::change_encryption_key(app, m.text); },
          [&](const kvr::UpdateField& m) {
            // SetCell stores any index, so the bounds are checked here; with 3 cells and index 5
            // selected, a field edit does nothing.
            if (app.selected_cell && *app.selected_cell < app.cells.size()) {
              kvr::update_field(app.cells[*app.selected_cell], m.name, m.value);
            }
          },
          [&](const kvr::SaveCells&) { kvr::save_cells(app, fx); },
          [&](const kvr::ReadData&) { kvr::read_osdp_settings(app, fx); },
          [&](const kvr::SaveData&) { kvr::write_osdp_settings(app, fx); },
          [&](const kvr::ClearCells&) { kvr::clear_reader_cells(app, fx); },
          [&](const kvr::DeleteAllCells&) {
            // Only the screen's list is emptied and the selection dropped; last_cell_index keeps
            // its value, and the reader's slots stay until a save or clear reaches it.
            if (fx.dialogs.ask_yes_no(kDeleteAllQuestion)) {
              app.cells.clear();
              app.selected_cell.reset();
            }
          },
          [&](const kvr::ImportCell& m) { kvr::import_cell(app, m.index, fx); },
          [&](const kvr::ExportCell& m) { kvr::export_cell(app, m.index, fx); },
          [&](const kvr::ImportAllCells&) { kvr::import_all_cells(app, fx); },
          [&](const kvr::ExportAllCells&) { kvr::export_all_cells(app, fx); },
          [&](const kvr::Test&) { test_card(fx); },
      },
      message);
}

}  // namespace velt

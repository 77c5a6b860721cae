#include <ostream>
#include <type_traits>
#include <variant>

#include "update/update.hpp"
#include "utils/kv_r/cells/cell.hpp"
#include "utils/kv_r/cells/profile.hpp"
#include "utils/kv_r/cells/transfer.hpp"
#include "utils/kv_r/frame.hpp"
#include "utils/kv_r/osdp.hpp"

namespace velt {
namespace {

constexpr const char* kDeleteAllQuestion = "Вы уверены, что хотите удалить все ячейки?";

void read_card(Effects& fx) {
  auto reply = kvr::reader_request(fx.link, fx.trace, kvr::CMD_READ_CARD, {});
  if (!reply) return;
  fx.trace << "CARD DATA: " << hex2_list(reply.value()) << "\n";
}

}  // namespace

void update_kvr(App& app, const KvRMessage& message, Effects& fx) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, kvr::BaudrateSelected>) {
          kvr::select_baudrate(app, m.text);
        } else if constexpr (std::is_same_v<M, kvr::AddrSet>) {
          kvr::set_address(app, m.text);
        } else if constexpr (std::is_same_v<M, kvr::ToggleKHz>) {
          app.khz125_on = !app.khz125_on;
        } else if constexpr (std::is_same_v<M, kvr::AddCell>) {
          kvr::add_cell(app.cells, app.selected_cell, app.last_cell_index);
        } else if constexpr (std::is_same_v<M, kvr::RemoveCell>) {
          kvr::remove_cell(app.cells, app.selected_cell, app.last_cell_index);
        } else if constexpr (std::is_same_v<M, kvr::SetCell>) {
          // Unchecked: an index past the list simply makes edits of it do nothing.
          app.selected_cell = m.index;
        } else if constexpr (std::is_same_v<M, kvr::ToggleEncryption>) {
          app.osdp_settings.secure_channel = !app.osdp_settings.secure_channel;
        } else if constexpr (std::is_same_v<M, kvr::EncryptionKeyChange>) {
          kvr::change_encryption_key(app, m.text);
        } else if constexpr (std::is_same_v<M, kvr::UpdateField>) {
          if (app.selected_cell && *app.selected_cell < app.cells.size()) {
            kvr::update_field(app.cells[*app.selected_cell], m.name, m.value);
          }
        } else if constexpr (std::is_same_v<M, kvr::SaveCells>) {
          kvr::save_cells(app, fx);
        } else if constexpr (std::is_same_v<M, kvr::ReadData>) {
          kvr::read_osdp_settings(app, fx);
        } else if constexpr (std::is_same_v<M, kvr::SaveData>) {
          kvr::write_osdp_settings(app, fx);
        } else if constexpr (std::is_same_v<M, kvr::ClearCells>) {
          kvr::clear_reader_cells(app, fx);
        } else if constexpr (std::is_same_v<M, kvr::DeleteAllCells>) {
          if (fx.dialogs.ask_yes_no(kDeleteAllQuestion)) {
            app.cells.clear();
            app.selected_cell.reset();
          }
        } else if constexpr (std::is_same_v<M, kvr::ImportCell>) {
          kvr::import_cell(app, m.index, fx);
        } else if constexpr (std::is_same_v<M, kvr::ExportCell>) {
          kvr::export_cell(app, m.index, fx);
        } else if constexpr (std::is_same_v<M, kvr::ImportAllCells>) {
          kvr::import_all_cells(app, fx);
        } else if constexpr (std::is_same_v<M, kvr::ExportAllCells>) {
          kvr::export_all_cells(app, fx);
        } else if constexpr (std::is_same_v<M, kvr::Test>) {
          read_card(fx);
        } else {
          static_assert(sizeof(M) == 0, "every reader message is handled");
        }
      },
      message);
}

}  // namespace velt

// The reader screen's cell buttons that talk to the reader: the confirmed save of the whole
// list with its warnings, the slot refresh and the confirmed clear.
#pragma once

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/kv_r/cells/transfer.hpp"

namespace velt::kvr {

// The encoding with the window's notices shown as warnings.
Result<EncodedCell, ProtocolError> encode_cell(const WriteCellData& cell, Effects& fx);
void save_cells(App& app, Effects& fx);
// The "Final " probe of the eight slots; a port error ends it and is handed back.
Status<TransportError> refresh_cell_status(App& app, Effects& fx);
void clear_reader_cells(App& app, Effects& fx);

}  // namespace velt::kvr

// Moving cells to the reader: the cell payload, the verified save of the whole list, the slot
// status refresh and the clear.
#pragma once

#include <string>
#include <vector>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/kv_r/cells/cell.hpp"
#include "utils/result.hpp"

namespace velt::kvr {

struct ProtocolError {
  enum class Kind { InvalidDataLength, InvalidFrame, SerialError };
  Kind kind;
  std::string message;
  bool operator==(const ProtocolError&) const = default;
};

struct EncodedCell {
  Bytes payload;
  // Indexes of the key bytes inside `payload`, hidden in the trace.
  std::vector<std::size_t> key_bytes;
};

Result<EncodedCell, ProtocolError> encode_cell(const WriteCellData& cell, Effects& fx);
void save_cells(App& app, Effects& fx);
void refresh_cell_status(App& app, Effects& fx);
void clear_reader_cells(App& app, Effects& fx);

}  // namespace velt::kvr

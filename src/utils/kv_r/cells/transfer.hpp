// Moving cells to the reader: the cell payload, the checks and encoding of a whole list, the
// verified write with its report, and the clear.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "utils/identify.hpp"
#include "utils/kv_r/cells/cell.hpp"
#include "utils/result.hpp"
#include "utils/serial.hpp"

namespace velt::kvr {

// Asked before a save clears the reader, in the window and on the command line.
inline constexpr const char* kSaveCellsQuestion =
    "Вы уверены, что хотите сохранить изменения? Данные прошлой конфигураци будут утеряны";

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

// A text for the user that comes before the error of a cell that does not encode (an AID or a
// key that is not hexadecimal), in the order the checks meet them.
using Notice = std::function<void(const std::string& text)>;

Result<EncodedCell, ProtocolError> encode_cell(const WriteCellData& cell, std::ostream& trace,
                                               const Notice& notice = {});

// A cell that could not be encoded or written, by its list position.
struct CellFailure {
  std::size_t position = 0;
  ProtocolError error;
  bool operator==(const CellFailure&) const = default;
};

// "Ошибка сохранения ячейки 2: Неверный AID"; a port error reads "Ошибка COM-порта: ...", a
// noisy or flooded line says so.
std::string save_error_text(const CellFailure& failure);

// The first cell without an identifier type: such a list is never sent.
std::optional<std::size_t> first_untyped_cell(const std::vector<WriteCellData>& cells);
// "Ячейка 2: Не выбран тип идентификатора. ..."
std::string untyped_cell_text(std::size_t position);

// Every cell encoded before anything is sent, so a cell that cannot be sent never leaves the
// reader without its previous cells. The failing cell's error line goes to the trace.
Result<std::vector<EncodedCell>, CellFailure> encode_cells(const std::vector<WriteCellData>& cells,
                                                           std::ostream& trace,
                                                           const Notice& notice = {});

// What a verified save did. The closing read of the eight slots decides: every slot the list
// fills (by list position) must read in use, every other slot empty.
//
// The save clears the reader and reads every slot before the first write: a slot that does
// not read empty is cleared once more, and when one still does not, nothing is written
// (`stopped_before_writing`, the slots in `not_cleared`). Each cell is written and checked on
// its slot, up to three attempts; a write without its acknowledgement is one of them. A
// reader that acknowledges no attempt of a cell, or a port error at any step (at the clear it
// counts for the first cell), ends the save (`failure`) with a clear and a read of the slots,
// unless the port has left the link: then nothing more could reach the reader and the save
// ends there. A closing read that could not be made is `refresh_error`.
struct SaveReport {
  // List positions whose slot the closing read shows in use, and those whose slot it does not
  // (or could not read).
  std::vector<std::size_t> confirmed;
  std::vector<std::size_t> unconfirmed;
  // Slots the closing read does not show empty although no cell of the list is meant for them;
  // when the save stopped before writing, every slot that the clear left.
  std::vector<std::size_t> not_cleared;
  bool stopped_before_writing = false;
  std::optional<CellFailure> failure;
  bool cleared_after_failure = false;  // the clean-up clear after `failure` reached the reader
  std::optional<TransportError> refresh_error;
  CellStatus status{};
  bool complete() const {
    return !failure && !refresh_error && !stopped_before_writing && unconfirmed.empty() &&
           not_cleared.empty();
  }
};

// Each slot in which the reader differs from the list, counted from 1 as the screen numbers
// the cells: "Считыватель хранит не то, что сохранялось: ячейка 2 не подтверждена, ячейка 7
// не очищена", or, when the clear did not empty the reader, "Считыватель не очистил ячейки,
// запись не начата: ячейка 7 не очищена". Empty for a complete save.
std::string mismatch_text(const SaveReport& report);

// Called at the moment a write fails, before the clean-up clear.
using FailureHook = std::function<void(const CellFailure&)>;

SaveReport write_cells(Link& link, std::ostream& trace, const std::vector<EncodedCell>& cells,
                       const CellStatus& status = {}, const FailureHook& on_failure = {});

// Deletes every cell on the reader; the reply carries nothing used, only a port error fails.
Status<TransportError> clear_cells(Link& link, std::ostream& trace);

}  // namespace velt::kvr

// Reading a KV-L's memory from the command line, and what the user is told when a write left
// the handle only partly written. Every read of a handle's memory in velt-cli goes through
// read_handle_memory, so what is done with each read (progress, keeping a copy) is done in one
// place.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "cli/run.hpp"
#include "utils/result.hpp"
#include "utils/serial.hpp"

namespace velt::cli {

// How much of the memory a command needs.
enum class MemoryScope {
  // The whole memory up to the end of the journal: backup and journal.
  Whole,
  // 0x0000-0x0FFF, the settings block and the user table: the file commands and the restore.
  SettingsAndUsers,
};

// The handle a read is made from.
struct HandleInfo {
  std::string port;
  // The identification text, trimmed.
  std::string identification;
  // "ttyUSB0, KV-L": how the progress line names the device.
  std::string label;
};

struct HandleMemory {
  // Whole: the 32768-byte image (the erased rest as 0xFF); SettingsAndUsers: 4096 bytes.
  Bytes image;
  // Where a copy of this read was kept, when one was.
  std::optional<std::string> backup_file;
  // The text record read to name the backup, when it was read.
  std::optional<std::string> device_text;
};

class DumpKeeper;

// Reads the handle's memory, showing the progress of the read, and keeps what was read with
// `keeper` (the text record is read first to name the handle). The error is the one-line
// Russian message of the device's result.
Result<HandleMemory, std::string> read_handle_memory(Environment& env, const HandleInfo& handle,
                                                     Link& link, std::ostream& trace,
                                                     MemoryScope scope, DumpKeeper& keeper);

// The message of a write that stopped part way (an interrupt, a lost port): the handle is only
// partly written, and how to put it back, from `backup_file` when there is one.
std::string partly_written_text(const std::string& port,
                                const std::optional<std::string>& backup_file);

}  // namespace velt::cli

// What the window records in the site registry after device work, with no step of the
// operator's: every successful memory dump of a handle, every cell save, clear and OSDP write
// to a reader. Nothing here stops or changes the device work: a registry that cannot take the
// record is told once (Recorder).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/registry/records.hpp"

namespace velt {

// Records the memory image just read from the handle on the selected port, kept as
// `backup_file`, and notes on `app` what the registry says of that handle.
void record_handle_read(App& app, Effects& fx, const std::optional<std::string>& backup_file);

// Records a write to the reader on the selected port: the cells of the screen (a save), or
// none (a clear, an OSDP write), and which cell positions the reader confirmed.
void record_reader_write(App& app, Effects& fx, registry::ReaderWriteKind kind,
                         const std::vector<std::size_t>& confirmed);

}  // namespace velt

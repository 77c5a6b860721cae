// What the window records in the site registry after device work, with no step of the
// operator's: every successful memory dump of a handle, every cell save, clear and OSDP write
// to a reader. Nothing here stops or changes the device work: a registry that cannot take the
// record is told once (Recorder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/bytes.hpp"
#include "utils/registry/records.hpp"
#include "utils/registry/storage.hpp"

namespace velt {

// Records `image` (a whole dump or 0x0000-0x0FFF) just read from the handle on the selected
// port, which answered with the text record `device_text` and was kept as `backup_file`, and
// notes on `app` what the registry says of that handle. `known_handle`: the registered handle
// it is, when the program has proof of it (the region as read before, byte for byte). How the
// registry recorded it; none when it could not.
std::optional<registry::ReadRecorded> record_handle_read(
    App& app, Effects& fx, ByteView image, const std::optional<std::string>& device_text,
    const std::optional<std::string>& backup_file,
    std::optional<std::int64_t> known_handle = std::nullopt);

// Records a write to the reader on the selected port: the cells of the screen (a save), or
// none (a clear, an OSDP write), and which cell positions the reader confirmed.
void record_reader_write(App& app, Effects& fx, registry::ReaderWriteKind kind,
                         const std::vector<std::size_t>& confirmed);

}  // namespace velt

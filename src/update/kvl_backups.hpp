// The window's automatic memory backups: every successful dump kept, the backup named when a
// write goes wrong, and the list that opens one as if it had just been dumped.
#pragma once

#include <optional>
#include <string>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/bytes.hpp"

namespace velt::kvl {

inline constexpr const char* kBackupListFailedWarning =
    "Не удалось прочитать список резервных копий";
inline constexpr const char* kBackupOpenFailedWarning = "Не удалось открыть резервную копию";

// Keeps the whole memory read from the handle on the selected port. A backup that cannot be
// written is traced, and told once per run, and never stops what the dump goes on with. The
// backup that holds the image (new or the same image kept before), or none.
std::optional<std::string> keep_dump(App& app, Effects& fx, ByteView dump);

// Keeps 0x0000-0x0FFF read from the handle on the selected port just before a write, all that
// the write can change, as a backup of that handle (the same 4096-byte backup velt-cli's restore
// keeps), named by the text record `device_text` it answered with. Gives the backup that holds it
// (new, or the identical newest one), or none when no backup is kept or it could not be written
// (told as for a dump).
std::optional<std::string> keep_region(App& app, Effects& fx, ByteView region,
                                       const std::optional<std::string>& device_text);

// Where an image read now from the handle on the selected port came from.
ImageSource source_of_read(const App& app, Effects& fx, ByteView image);

// The "Резервные копии" list; a backup opened there becomes the image, as if it had just been
// dumped from its handle on its port.
void show_backups(App& app, Effects& fx);

}  // namespace velt::kvl

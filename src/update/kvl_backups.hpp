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

// The path of the newest backup of the memory last read on `port`, if any.
std::optional<std::string> backup_of_port(const App& app, const std::optional<std::string>& port);

// The "Резервные копии" list; a backup opened there becomes the image, as if it had just been
// dumped from its handle on its port.
void show_backups(App& app, Effects& fx);

}  // namespace velt::kvl

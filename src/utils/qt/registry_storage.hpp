// The site registry kept in a database through Qt SQL: SQLite in the data folder by default.
// The SQL lives here and in registry_sql (the engine differences); the rules it carries out
// are the core's (src/utils/registry).
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "utils/registry/recorder.hpp"
#include "utils/registry/storage.hpp"
#include "utils/result.hpp"

namespace velt {

// The registry's file inside the program's data folder, beside `backups`.
inline constexpr const char* kRegistryFileName = "registry.sqlite";
// The schema version this program writes; every earlier one is migrated forward on opening.
inline constexpr int kRegistrySchemaVersion = 4;

// Why the registry cannot be opened, in Russian, as the once-told notice names it.
inline constexpr const char* kRegistryNewerText =
    "файл реестра записан более новой версией программы (версия схемы %d)";
inline constexpr const char* kRegistryLockedText = "файл реестра занят другой программой";
inline constexpr const char* kRegistryOpenFailedText = "не удалось открыть файл реестра";

// Opens (making it when missing) the SQLite registry `file`, owner-only with its folder, and
// migrates it to kRegistrySchemaVersion. A file that is not a database, or a damaged one, is
// renamed to "registry.damaged-<time>.sqlite" beside it (never overwritten) and a new registry
// begun; `notice` is told so. A registry of a newer schema is left untouched and not opened.
// How long a write waits for another program's transaction (the window and velt-cli share the
// file) before the registry counts as locked.
inline constexpr int kRegistryBusyTimeoutMs = 15000;

Result<std::unique_ptr<registry::Storage>, std::string> open_sqlite_registry(
    const std::string& file, const registry::Notice& notice, const std::tm& now,
    int busy_timeout_ms = kRegistryBusyTimeoutMs);

// The opener the programs bind: the registry in `data_folder`.
registry::Opener sqlite_registry_opener(const std::string& data_folder);

// For tests: makes a new SQLite file of the schema `version` (0 < version <=
// kRegistrySchemaVersion) as an earlier program would have left it.
Status<std::string> create_sqlite_registry_at_version(const std::string& file, int version);

}  // namespace velt

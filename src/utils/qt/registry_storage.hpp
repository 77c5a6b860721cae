// The site registry kept in a database through Qt SQL: SQLite in the data folder by default.
// The SQL lives here and in registry_sql (the engine differences); the rules it carries out
// are the core's (src/utils/registry).
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/qt/registry_location.hpp"
#include "utils/registry/recorder.hpp"
#include "utils/registry/storage.hpp"
#include "utils/result.hpp"

namespace velt {

// The registry's file inside the program's data folder, beside `backups`.
inline constexpr const char* kRegistryFileName = "registry.sqlite";
// The schema version this program writes; every earlier one is migrated forward on opening.
inline constexpr int kRegistrySchemaVersion = 5;

// Why the registry cannot be opened, in Russian, as the once-told notice names it.
inline constexpr const char* kRegistryNewerText =
    "файл реестра записан более новой версией программы (версия схемы %d)";
inline constexpr const char* kRegistryNewerDatabaseText =
    "база реестра записана более новой версией программы (версия схемы %d)";
inline constexpr const char* kRegistryNoPostgresDriverText =
    "драйвер QPSQL не найден (пакет libqt6sql6-psql)";
inline constexpr const char* kRegistryCopyFailedText = "реестр не скопирован";
inline constexpr const char* kRegistryCopyNotEmptyText =
    "реестр не скопирован: в реестре назначения уже есть записи (копия делается только в "
    "пустой реестр)";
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

// Opens the registry in a PostgreSQL database, migrating it to kRegistrySchemaVersion (two
// programs migrating at once take turns). A network connection that is not encrypted is
// refused unless the URI chose its sslmode. Errors in Russian, with libpq's own words.
Result<std::unique_ptr<registry::Storage>, std::string> open_postgres_registry(
    const PostgresTarget& target, int lock_timeout_ms = kRegistryBusyTimeoutMs);

// For tests: the schema `version` in the database, as an earlier program would have left it.
Status<std::string> create_postgres_registry_at_version(const PostgresTarget& target, int version);

// What the programs bind: the registry at `location` (a SQLite file or a PostgreSQL URI;
// empty: the SQLite file in `data_folder`). A registry on a server gets the local one as its
// outbox. `shown`: the location as the trace may show it (never a password).
struct RegistryOpeners {
  registry::Opener open;
  registry::Opener outbox;
  std::string shown;
};
Result<RegistryOpeners, std::string> registry_openers(const std::string& location,
                                                      const std::string& data_folder);

// Copies the whole registry at `from` into the one at `to`, which must hold no records yet;
// both are made or migrated to this program's schema first. One transaction on each side.
Status<std::string> copy_registry(const std::string& from, const std::string& to);

// Every row of every registry table (the outbox and the schema version aside), each table's
// rows as text, sorted: two registries that hold the same give the same.
using RegistryRows = std::map<std::string, std::vector<std::vector<std::string>>>;
Result<RegistryRows, std::string> registry_rows(const std::string& location);

}  // namespace velt

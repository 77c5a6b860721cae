// Where the registry's SQL differs between database engines: the one place to look when an
// engine is added. The statements elsewhere are written once, with these placeholders:
//   {ID}      an integer primary key the engine numbers itself
//   {BIGINT}  a 64-bit integer column (a reference to such a key)
//   {ROWS}    the rows of one bound JSON array of arrays, as a table named r (one statement
//             takes a whole batch: a read's journal, its users)
//   {R:n}     element n of such a row, as text or a number (SQL NULL for null); written
//             inside CAST(... AS INTEGER) where a number is meant
// Both engines take "ON CONFLICT ... DO NOTHING/UPDATE" upserts (SQLite's INSERT OR IGNORE
// written the standard way), "RETURNING id" and `?` placeholders through Qt SQL, so those are
// written the same for both. What differs besides is below, field by field.
#pragma once

#include <QSqlError>
#include <string>
#include <vector>

namespace velt {

enum class SqlEngine { Sqlite, Postgres };

struct SqlDialect {
  SqlEngine engine = SqlEngine::Sqlite;
  // The Qt SQL driver.
  const char* driver = "QSQLITE";
  const char* id_column = "";
  const char* big_int = "";
  // Starts a transaction that will write: SQLite takes the write lock at once, so two
  // programs never deadlock upgrading a read lock; PostgreSQL runs it serializable, so two
  // programs recording the same handle at once act as if one came after the other (the
  // loser is told so and runs again: `retry_codes`).
  const char* begin_write = "";
  // Starts the migrating transaction. On PostgreSQL each statement sees what committed before
  // it, so a program that waited at `migration_lock` finds the other's migration done (a
  // serializable transaction would still see the moment before the wait).
  const char* begin_migration = "";
  // Starts a transaction that only reads, seeing one moment of the whole registry.
  const char* begin_read = "";
  // How long a writer waits for another program's transaction (%d: milliseconds).
  const char* wait_for_lock = "";
  // Run once on every new connection, in order, after the wait is set.
  std::vector<std::string> session_setup;
  // A column (%s) containing a bound text, case-sensitive on every engine.
  const char* contains = "";
  // {ROWS} and {R:n} (%d: n).
  const char* json_rows = "";
  const char* json_element = "";
  // Taken first inside the migrating transaction, so that two programs migrating at once
  // run one after the other (SQLite's begin_write already does so: empty).
  const char* migration_lock = "";
  // The error codes of a transaction that lost a race and may simply run again.
  std::vector<std::string> retry_codes;
  // After rows were copied in with their own ids: the numbering of table %s goes on after
  // the highest id (SQLite's AUTOINCREMENT follows explicit ids by itself: empty).
  const char* continue_ids = "";
};

const SqlDialect& sqlite_dialect();
const SqlDialect& postgres_dialect();

// `sql` with the placeholders above replaced for `dialect`.
std::string dialect_sql(const std::string& sql, const SqlDialect& dialect);

// `pattern` with every %s replaced by `name`.
std::string with_name(const char* pattern, const std::string& name);

// The transaction failed only because another program's ran at the same time.
bool retryable(const QSqlError& error, const SqlDialect& dialect);

// The server cannot be reached any more (refused, gone, shut down): what failed may be sent
// again on a new connection. Never for SQLite, whose file is on this computer.
bool connection_lost(const QSqlError& error, const SqlDialect& dialect);

}  // namespace velt

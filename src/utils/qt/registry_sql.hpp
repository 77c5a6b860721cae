// Where the registry's SQL differs between database engines: the one place to look when an
// engine is added. The statements elsewhere are written once, with these placeholders:
//   {ID}      an integer primary key the engine numbers itself
//   {BIGINT}  a 64-bit integer column (a reference to such a key)
//   {ROWS}    the rows of one bound JSON array of arrays, as a table named r (one statement
//             takes a whole batch: a read's journal, its users)
//   {R:n}     element n of such a row, as text or a number (SQL NULL for null); written
//             inside CAST(... AS INTEGER) where a number is meant
// Both engines take "ON CONFLICT ... DO NOTHING/UPDATE" upserts, "RETURNING id" and `?`
// placeholders through Qt SQL, so those are written the same for both.
#pragma once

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
  // programs never deadlock upgrading a read lock; PostgreSQL locks rows as it goes.
  const char* begin_write = "";
  // How long a writer waits for another program's transaction (%d: milliseconds).
  const char* wait_for_lock = "";
  // Run once on every new connection, in order, after the wait is set.
  std::vector<std::string> session_setup;
  // A column (%s) containing a bound text, case-sensitive on every engine.
  const char* contains = "";
  // {ROWS} and {R:n} (%d: n).
  const char* json_rows = "";
  const char* json_element = "";
};

const SqlDialect& sqlite_dialect();
const SqlDialect& postgres_dialect();

// `sql` with the placeholders above replaced for `dialect`.
std::string dialect_sql(const std::string& sql, const SqlDialect& dialect);

}  // namespace velt

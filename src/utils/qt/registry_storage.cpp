/*
 * Keeps the site registry in SQL through Qt SQL, on a SQLite file or a PostgreSQL database, behind
 * registry::Storage. Opening goes through open_file or open_postgres, which set up the session,
 * bring the schema to the target version from the migrations list and wrap the connection in
 * SqlRegistry; a damaged SQLite file is renamed aside and a fresh one made. SqlRegistry runs its
 * reads as plain statements and every change through in_transaction. That method retries lost
 * races and notes a lost server, judging from the thread-local last_failure that Statement and
 * attempt_transaction fill. copy_registry and registry_rows move or dump whole registries table by
 * table.
 */
#include "utils/qt/registry_storage.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "utils/clock.hpp"
#include "utils/files.hpp"
#include "utils/qt/registry_location.hpp"
#include "utils/qt/registry_sql.hpp"
#include "utils/registry/entry.hpp"
#include "utils/registry/identity.hpp"
#include "utils/registry/journal_archive.hpp"

namespace velt {
namespace {

using registry::Card;
using registry::HandleRead;
using registry::Job;
using registry::JobState;
using registry::JobStatus;
using registry::JournalRow;
using registry::ReaderWrite;
using registry::ReadRecorded;

// --- The schema -------------------------------------------------------------------------------
// Migration k takes the schema from version k - 1 to k. A migration, once released, is never
// changed: a later version adds one of its own.
const std::vector<std::vector<std::string>>& migrations() {
  // Each inner list is one version's statements, run in order inside one migrating transaction.
  // The version a list reaches is its place in the outer list counting from 1, which is why
  // migrate indexes it with v - 1.
  static const std::vector<std::vector<std::string>> all = {
      // 1: handles and their reads, users and journal archive; readers and their writes; cards.
      {
          "CREATE TABLE handles (id {ID}, name TEXT NOT NULL, ordinal INTEGER NOT NULL, "
          "name_clash INTEGER NOT NULL, identification TEXT NOT NULL, first_read TEXT NOT NULL, "
          "last_read_id {BIGINT})",
          "CREATE INDEX handles_name ON handles (name, ordinal)",
          "CREATE TABLE handle_reads (id {ID}, handle_id {BIGINT} NOT NULL REFERENCES handles "
          "(id), "
          "time TEXT NOT NULL, port TEXT NOT NULL, identification TEXT NOT NULL, "
          "device_text TEXT NOT NULL, settings TEXT NOT NULL, admin_pin_set INTEGER NOT NULL, "
          "whole INTEGER NOT NULL, backup_file TEXT, journal_added INTEGER NOT NULL)",
          "CREATE INDEX handle_reads_handle ON handle_reads (handle_id, time)",
          "CREATE TABLE read_users (read_id {BIGINT} NOT NULL REFERENCES handle_reads (id), "
          "slot INTEGER NOT NULL, uid TEXT NOT NULL, pin_set INTEGER NOT NULL, "
          "PRIMARY KEY (read_id, slot))",
          "CREATE INDEX read_users_uid ON read_users (uid, read_id)",
          "CREATE TABLE journal (id {ID}, handle_id {BIGINT} NOT NULL REFERENCES handles (id), "
          "read_id {BIGINT} NOT NULL REFERENCES handle_reads (id), position INTEGER NOT NULL, "
          "record TEXT NOT NULL, time TEXT NOT NULL, code INTEGER NOT NULL, user_slot INTEGER, "
          "card_uid TEXT)",
          "CREATE UNIQUE INDEX journal_record ON journal (record, position, handle_id)",
          "CREATE INDEX journal_handle_time ON journal (handle_id, time)",
          "CREATE INDEX journal_card_time ON journal (card_uid, time) WHERE card_uid IS NOT NULL",
          "CREATE INDEX journal_time ON journal (time)",
          "CREATE TABLE readers (id {ID}, port TEXT NOT NULL, identification TEXT NOT NULL, "
          "osdp_address INTEGER NOT NULL, name TEXT NOT NULL, "
          "UNIQUE (port, identification, osdp_address))",
          "CREATE TABLE reader_writes (id {ID}, reader_id {BIGINT} NOT NULL REFERENCES readers "
          "(id), "
          "time TEXT NOT NULL, kind TEXT NOT NULL, osdp_baud TEXT, profile TEXT NOT NULL, "
          "confirmed TEXT NOT NULL)",
          "CREATE INDEX reader_writes_reader ON reader_writes (reader_id, time)",
          "CREATE TABLE cards (uid TEXT PRIMARY KEY, holder TEXT NOT NULL)",
      },
      // 2: revoke jobs and each handle's status in them.
      {
          "CREATE TABLE revoke_jobs (id {ID}, uid TEXT NOT NULL, created TEXT NOT NULL)",
          "CREATE INDEX revoke_jobs_uid ON revoke_jobs (uid)",
          "CREATE TABLE revoke_status (job_id {BIGINT} NOT NULL REFERENCES revoke_jobs (id), "
          "handle_id {BIGINT} NOT NULL REFERENCES handles (id), state TEXT NOT NULL, "
          "time TEXT NOT NULL, backup TEXT, PRIMARY KEY (job_id, handle_id))",
          "CREATE INDEX revoke_status_handle ON revoke_status (handle_id, state)",
      },
      // 3: the journal indexed by handle only. A record is stored once per handle (its
      // position and bytes within the handle's archive); which handle a read comes from is
      // asked of the handles of its name (the only ones that can be it) through that index,
      // and the newest records of all handles are found handle by handle. Archiving a read
      // then adds at a few places of each index, not at one random page per record.
      {
          "DROP INDEX journal_record",
          "DROP INDEX journal_time",
          "CREATE UNIQUE INDEX journal_handle_record ON journal (handle_id, position, record)",
      },
      // 4: the index of the automatic backups, oldest first (by id); the files are in the
      // backups folder beside the registry.
      {
          "CREATE TABLE backups (id {ID}, file TEXT NOT NULL UNIQUE, device_text TEXT NOT NULL, "
          "identification TEXT NOT NULL, port TEXT NOT NULL, time TEXT NOT NULL, "
          "size {BIGINT} NOT NULL, sha256 TEXT NOT NULL)",
      },
      // 5: the ids of entries recorded (a resend adds nothing), and the outbox of a program
      // whose shared registry did not answer.
      {
          "CREATE TABLE registry_entries (id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
          "recorded TEXT NOT NULL)",
          "CREATE TABLE outbox (seq {ID}, id TEXT NOT NULL UNIQUE, entry TEXT NOT NULL)",
      },
  };
  return all;
}

// IF NOT EXISTS lets schema_version run on any database. A fresh file gets an empty table and so
// reads as version 0.
constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS registry_schema (version INTEGER NOT NULL)";

// SQLite's result codes that mean the file is not a sound database.
bool damaged_code(const QSqlError& error) {
  // nativeErrorCode is text, so the codes are compared as strings. Only these two make
  // open_failure mark the file as damaged, which leads open_sqlite_registry to rename it aside.
  const QString code = error.nativeErrorCode();
  return code == QLatin1String("26") || code == QLatin1String("11");
}

bool busy_code(const QSqlError& error) {
  const QString code = error.nativeErrorCode();
  // open_failure reports these two codes as kRegistryLockedText instead of a general open failure.
  return code == QLatin1String("5") || code == QLatin1String("6");
}

std::string error_text(const QSqlError& error) {
  return error.text().toStdString();
}

QVariant text_value(const std::string& text) {
  // The QString is built from the bytes and their length, so the text is taken as UTF-8 and a zero
  // byte inside it does not cut it short.
  return QVariant(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// A batch of rows as one bound value, read back by {ROWS}.
QVariant json_value(const nlohmann::json& rows) {
  // Indent -1 gives compact one-line JSON. error_handler_t::replace swaps invalid UTF-8 in a
  // record for a replacement character instead of throwing, so a batch holding such bytes still
  // binds.
  return text_value(rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QVariant optional_text(const std::optional<std::string>& text) {
  // A null QVariant of string type binds SQL NULL, so an absent value such as backup_file is
  // stored as NULL rather than as ''.
  return text ? text_value(*text) : QVariant(QMetaType(QMetaType::QString));
}

std::string text_of(const QVariant& value) {
  return value.toString().toStdString();
}

std::optional<std::string> optional_text_of(const QVariant& value) {
  // Only SQL NULL becomes nullopt; an empty text stays an empty string.
  if (value.isNull()) return std::nullopt;
  return text_of(value);
}

// A failed statement, or a failure of the transaction around it.
struct SqlFailure {
  // The open path's Result carries this type, keeping the raw QSqlError apart from the string
  // messages that SqlRegistry returns.
  QSqlError error;
};

// The last statement that failed on this thread: why a transaction failed, for retrying it and
// for telling a lost server from a refused entry.
thread_local QSqlError last_failure;

// One connection of its own per storage, so that several may be open in one program.
QString new_connection_name() {
  // The atomic counter gives each storage a distinct connection name, such as "velt-registry-0"
  // and then "velt-registry-1", even when storages are opened from several threads. Qt keeps
  // connections by name, and removeDatabase drops exactly that one.
  static std::atomic<int> counter{0};
  return QStringLiteral("velt-registry-%1").arg(counter++);
}

class Statement {
 public:
  // dialect_sql replaces the placeholders, and the statement is prepared once here, so the loops
  // below can run one Statement many times with new values. A failed prepare is remembered in ok_
  // and reported by the first run.
  Statement(QSqlDatabase& db, const SqlDialect& dialect, const std::string& sql)
      : query_(db), ok_(query_.prepare(QString::fromStdString(dialect_sql(sql, dialect)))) {
    // Rows are read once, front to back, so the driver need not keep them for moving backwards.
    query_.setForwardOnly(true);
  }
  // Runs with the values bound in order; false on failure (the error in `error()`).
  bool run(std::initializer_list<QVariant> values) {
    if (!ok_) {
      // The prepare error is copied to last_failure just like an exec error, so retryable and
      // connection_lost can judge it too.
      last_failure = query_.lastError();
      return false;
    }
    int i = 0;
    // Values bind by position: the nth value fills the nth '?' of the prepared text. Each run must
    // therefore pass as many values as the statement has marks.
    for (const QVariant& v : values) query_.bindValue(i++, v);
    if (query_.exec()) return true;
    last_failure = query_.lastError();
    return false;
  }
  bool next() { return query_.next(); }
  QVariant value(int i) const { return query_.value(i); }
  QSqlError error() const { return query_.lastError(); }
  // Qt gives -1 here when the driver cannot tell how many rows were affected.
  int affected() const { return query_.numRowsAffected(); }
  QSqlQuery& query() { return query_; }

 private:
  QSqlQuery query_;
  bool ok_;
};

// Each instance owns one named connection and the dialect it was opened with. Qt SQL lets a
// connection be used only from the thread that created it.
class SqlRegistry final : public registry::Storage {
 public:
  SqlRegistry(QSqlDatabase db, const SqlDialect& dialect) : db_(std::move(db)), dialect_(dialect) {}
  ~SqlRegistry() override {
    const QString name = db_.connectionName();
    db_.close();
    // The member is emptied before removeDatabase, because Qt keeps the connection and warns while
    // a QSqlDatabase still refers to it.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
  }

  Result<ReadRecorded, std::string> record_handle_read(const HandleRead& read) override {
    // The whole read is one write transaction, so a failure at any step leaves behind no handle,
    // read or journal row of it.
    return in_transaction<ReadRecorded>([&]() { return record_read(read); });
  }

  Result<std::int64_t, std::string> record_reader_write(const ReaderWrite& write) override {
    return in_transaction<std::int64_t>([&]() { return write_reader(write); });
  }

  Result<std::vector<registry::HandleSummary>, std::string> handles() override {
    // The LEFT JOIN keeps a handle whose last_read_id matches no read; its port and time then read
    // back as empty text. Ordering by name and then ordinal lists the handles sharing a name as
    // one numbered run.
    Statement q(db_, dialect_,
                "SELECT h.id, h.name, h.ordinal, h.name_clash, h.identification, r.port, r.time, "
                "r.backup_file, (SELECT COUNT(*) FROM handle_reads c WHERE c.handle_id = h.id), "
                "(SELECT COUNT(*) FROM journal j WHERE j.handle_id = h.id) "
                "FROM handles h LEFT JOIN handle_reads r ON r.id = h.last_read_id "
                "ORDER BY h.name, h.ordinal");
    if (!q.run({})) return fail(error_text(q.error()));
    std::vector<registry::HandleSummary> out;
    while (q.next()) {
      registry::HandleSummary s;
      s.id = q.value(0).toLongLong();
      s.name = text_of(q.value(1));
      // The ordinal stored with the handle tells apart handles of one name, and shown_name
      // combines it with the name.
      s.shown_name = registry::shown_name(s.name, q.value(2).toULongLong());
      s.name_clash = q.value(3).toInt() != 0;
      s.identification = text_of(q.value(4));
      s.last_port = text_of(q.value(5));
      s.last_read = text_of(q.value(6));
      s.last_backup = optional_text_of(q.value(7));
      s.reads = q.value(8).toULongLong();
      s.journal_records = q.value(9).toULongLong();
      out.push_back(std::move(s));
    }
    return out;
  }

  Result<std::vector<registry::ReaderSummary>, std::string> readers() override {
    // LEFT JOIN with GROUP BY keeps a reader that has no writes: COUNT gives 0, and MAX over no
    // rows gives NULL, which reads as an empty last write.
    Statement q(db_, dialect_,
                "SELECT r.id, r.port, r.identification, r.osdp_address, r.name, "
                "MAX(w.time), COUNT(w.id) FROM readers r LEFT JOIN reader_writes w "
                "ON w.reader_id = r.id GROUP BY r.id, r.port, r.identification, r.osdp_address, "
                "r.name ORDER BY r.name, r.port, r.id");
    if (!q.run({})) return fail(error_text(q.error()));
    std::vector<registry::ReaderSummary> out;
    while (q.next()) {
      registry::ReaderSummary s;
      s.id = q.value(0).toLongLong();
      s.port = text_of(q.value(1));
      s.identification = text_of(q.value(2));
      // write_reader stores -1 when a reader has no OSDP address, so any negative value leaves the
      // optional empty.
      if (q.value(3).toInt() >= 0) s.osdp_address = q.value(3).toInt();
      s.name = text_of(q.value(4));
      s.last_write = text_of(q.value(5));
      s.writes = q.value(6).toULongLong();
      out.push_back(std::move(s));
    }
    return out;
  }

  Result<std::vector<registry::HandleReadSummary>, std::string> handle_history(
      std::int64_t handle_id) override {
    Statement q(db_, dialect_,
                "SELECT r.time, r.port, r.backup_file, r.whole, r.journal_added, (SELECT COUNT(*) "
                "FROM read_users u WHERE u.read_id = r.id) FROM handle_reads r "
                "WHERE r.handle_id = ? ORDER BY r.time DESC, r.id DESC");
    if (!q.run({QVariant::fromValue<qlonglong>(handle_id)})) return fail(error_text(q.error()));
    std::vector<registry::HandleReadSummary> out;
    while (q.next()) {
      registry::HandleReadSummary r;
      r.time = text_of(q.value(0));
      r.port = text_of(q.value(1));
      r.backup_file = optional_text_of(q.value(2));
      r.whole = q.value(3).toInt() != 0;
      r.journal_added = q.value(4).toULongLong();
      r.users = q.value(5).toULongLong();
      out.push_back(std::move(r));
    }
    return out;
  }

  Result<std::vector<ReaderWrite>, std::string> reader_history(std::int64_t reader_id) override {
    Statement q(db_, dialect_,
                "SELECT r.port, r.identification, r.osdp_address, w.osdp_baud, w.time, w.kind, "
                "w.profile, w.confirmed FROM reader_writes w JOIN readers r ON r.id = w.reader_id "
                "WHERE w.reader_id = ? ORDER BY w.time DESC, w.id DESC");
    if (!q.run({QVariant::fromValue<qlonglong>(reader_id)})) return fail(error_text(q.error()));
    std::vector<ReaderWrite> out;
    while (q.next()) {
      ReaderWrite w;
      w.port = text_of(q.value(0));
      w.identification = text_of(q.value(1));
      if (q.value(2).toInt() >= 0) w.osdp_address = q.value(2).toInt();
      w.osdp_baud = optional_text_of(q.value(3));
      w.time = text_of(q.value(4));
      const std::string kind = text_of(q.value(5));
      // The stored text is compared with kind_name of each known kind; text matching none leaves
      // w.kind at its default.
      for (auto k : {registry::ReaderWriteKind::SaveCells, registry::ReaderWriteKind::ClearCells,
                     registry::ReaderWriteKind::OsdpWrite}) {
        if (kind == registry::kind_name(k)) w.kind = k;
      }
      w.profile = text_of(q.value(6));
      // Parsing without exceptions turns damaged text into a discarded value. Only unsigned
      // numbers inside an array are kept; anything else is skipped.
      const auto confirmed = nlohmann::json::parse(text_of(q.value(7)), nullptr, false);
      if (confirmed.is_array()) {
        for (const auto& c : confirmed) {
          if (c.is_number_unsigned()) w.confirmed.push_back(c.get<std::size_t>());
        }
      }
      out.push_back(std::move(w));
    }
    return out;
  }

  Result<std::vector<Card>, std::string> cards() override {
    // Every UID the registry knows: typed in, held by a handle, or seen in a journal.
    Statement q(db_, dialect_,
                "SELECT u.uid, COALESCE(c.holder, '') FROM (SELECT uid FROM cards UNION "
                "SELECT uid FROM read_users WHERE uid <> '') u LEFT JOIN cards c ON c.uid = u.uid "
                "ORDER BY u.uid");
    // UNION removes duplicates, so a UID both typed in and held by a handle appears once. Empty
    // UIDs of read_users are skipped, and COALESCE gives '' to a UID with no holder.
    if (!q.run({})) return fail(error_text(q.error()));
    std::vector<Card> out;
    while (q.next()) out.push_back(Card{text_of(q.value(0)), text_of(q.value(1))});
    return out;
  }

  Result<std::vector<registry::Placement>, std::string> where(const std::string& uid) override {
    // Joining on h.last_read_id keeps only each handle's latest read, so a card is placed where it
    // is held now, not where it was held before.
    Statement q(db_, dialect_,
                "SELECT h.id, h.name, h.ordinal, u.slot, r.time, r.port FROM read_users u "
                "JOIN handles h ON h.last_read_id = u.read_id "
                "JOIN handle_reads r ON r.id = u.read_id WHERE u.uid = ? "
                "ORDER BY h.name, h.ordinal, u.slot");
    if (!q.run({text_value(uid)})) return fail(error_text(q.error()));
    std::vector<registry::Placement> out;
    while (q.next()) {
      registry::Placement p;
      p.handle_id = q.value(0).toLongLong();
      p.handle = registry::shown_name(text_of(q.value(1)), q.value(2).toULongLong());
      p.slot = q.value(3).toULongLong();
      p.read_time = text_of(q.value(4));
      p.port = text_of(q.value(5));
      out.push_back(std::move(p));
    }
    return out;
  }

  Result<std::vector<JournalRow>, std::string> journal(
      const registry::JournalFilter& filter) override {
    // "WHERE 1 = 1" lets every condition below start with " AND", whatever came before it.
    std::string sql =
        "SELECT j.handle_id, h.name, h.ordinal, j.position, j.record, j.time, j.code, "
        "j.card_uid, c.holder, EXISTS (SELECT 1 FROM revoke_jobs k WHERE k.uid = j.card_uid "
        "AND k.created <= j.time) FROM journal j JOIN handles h ON h.id = j.handle_id "
        "LEFT JOIN cards c ON c.uid = j.card_uid WHERE 1 = 1";
    // Each condition pushes its value as it appends its '?', so `values` stays in the order of the
    // marks in `sql`. A value pushed out of step would shift every binding after it.
    std::vector<QVariant> values;
    // The conditions on the record itself (alias `a`), with their values.
    auto record_conditions = [&](const std::string& a) {
      // This is called once for `j` and, with a limit across all handles, again for the subquery's
      // `x`. Each call pushes its own copy of the values, since those marks then appear twice.
      std::string out;
      if (filter.from) {
        out += " AND " + a + ".time >= ?";
        values.push_back(text_value(*filter.from));
      }
      if (filter.to) {
        out += " AND " + a + ".time <= ?";
        values.push_back(text_value(*filter.to));
      }
      if (filter.code) {
        out += " AND " + a + ".code = ?";
        values.push_back(*filter.code);
      }
      return out;
    };
    sql += record_conditions("j");
    if (filter.handle_id) {
      sql += " AND j.handle_id = ?";
      values.push_back(QVariant::fromValue<qlonglong>(*filter.handle_id));
    }
    if (filter.card) {
      sql += " AND j.card_uid = ?";
      values.push_back(text_value(*filter.card));
    }
    if (filter.holder) {
      std::string contains = dialect_.contains;
      // dialect_.contains must hold "%s"; its first one becomes the column h2.holder. The bound
      // holder text fills that pattern's one mark.
      contains.replace(contains.find("%s"), 2, "h2.holder");
      sql += " AND j.card_uid IN (SELECT h2.uid FROM cards h2 WHERE " + contains + ")";
      values.push_back(text_value(*filter.holder));
    }
    if (!filter.handle_id && !filter.card && !filter.holder) {
      // Across all handles, through the per-handle time index: handle by handle. The newest
      // `limit` records are no older than the `limit`-th newest of any one handle (that handle
      // alone has that many), so only records from the latest such time on are sorted.
      sql += " AND j.handle_id IN (SELECT id FROM handles)";
      if (filter.limit > 0) {
        // Example with limit 100: handle A has 300 matching records and B has 40. OFFSET 99 gives
        // A's 100th newest time and NULL for B, so MAX is A's time and older records are never
        // sorted. If no handle reaches 100 records, MAX is NULL, and COALESCE's '' keeps every
        // record, since any time text is >= ''.
        sql +=
            " AND j.time >= COALESCE((SELECT MAX((SELECT x.time FROM journal x WHERE "
            "x.handle_id = t.id" +
            record_conditions("x") +
            " ORDER BY x.time DESC LIMIT 1 OFFSET ?)) FROM handles t), '')";
        // The 100th newest record is reached by skipping 99, hence limit - 1. This value follows
        // the subquery's record-condition values, in the order of its marks.
        values.push_back(QVariant::fromValue<qulonglong>(filter.limit - 1));
      }
    }
    // Newest first. Records with the same time are ordered by handle and then by position
    // descending, so the output does not vary between runs.
    sql += " ORDER BY j.time DESC, j.handle_id, j.position DESC";
    if (filter.limit > 0) {
      sql += " LIMIT ?";
      values.push_back(QVariant::fromValue<qulonglong>(filter.limit));
    }
    Statement q(db_, dialect_, sql);
    // The values are bound one by one here, because run takes a fixed initializer list and this
    // list varies in length.
    for (std::size_t i = 0; i < values.size(); ++i) {
      q.query().bindValue(static_cast<int>(i), values[i]);
    }
    if (!q.query().exec()) return fail(error_text(q.error()));
    std::vector<JournalRow> out;
    while (q.next()) {
      JournalRow row;
      row.handle_id = q.value(0).toLongLong();
      row.handle = registry::shown_name(text_of(q.value(1)), q.value(2).toULongLong());
      row.position = q.value(3).toULongLong();
      // The stored record text is turned into readable words by describe_archived.
      row.description = registry::describe_archived(text_of(q.value(4)));
      row.time = text_of(q.value(5));
      row.code = q.value(6).toInt();
      row.card_uid = text_of(q.value(7));
      row.holder = text_of(q.value(8));
      // The card had a revoke job created no later than this record's time. Times are compared as
      // text.
      row.revoked_card = q.value(9).toInt() != 0;
      out.push_back(std::move(row));
    }
    return out;
  }

  Status<std::string> set_cards(const std::vector<Card>& cards) override {
    // All cards go in one transaction, so they are stored all together or not at all. A UID given
    // twice keeps the later holder, through DO UPDATE.
    return in_transaction<Ok>([&]() -> Result<Ok, std::string> {
      Statement q(db_, dialect_,
                  "INSERT INTO cards (uid, holder) VALUES (?, ?) ON CONFLICT (uid) "
                  "DO UPDATE SET holder = excluded.holder");
      for (const Card& c : cards) {
        if (!q.run({text_value(c.uid), text_value(c.holder)})) return fail(error_text(q.error()));
      }
      return Ok{};
    });
  }

  Status<std::string> name_reader(std::int64_t reader_id, const std::string& name) override {
    return in_transaction<Ok>([&]() -> Result<Ok, std::string> {
      // An id that matches no reader updates no row and still succeeds.
      Statement q(db_, dialect_, "UPDATE readers SET name = ? WHERE id = ?");
      if (!q.run({text_value(name), QVariant::fromValue<qlonglong>(reader_id)})) {
        return fail(error_text(q.error()));
      }
      return Ok{};
    });
  }

  Result<Job, std::string> revoke(const std::string& uid, const std::string& time) override {
    // Looking for an open job and creating one happen in the same write transaction. On SQLite
    // begin_write holds the write lock for this; on PostgreSQL the serializable race makes the
    // loser retry, and it then finds the winner's job.
    auto made = in_transaction<std::int64_t>([&]() -> Result<std::int64_t, std::string> {
      // A job of the card still pending somewhere is the open one.
      Statement open(db_, dialect_,
                     "SELECT j.id FROM revoke_jobs j WHERE j.uid = ? AND EXISTS (SELECT 1 FROM "
                     "revoke_status s WHERE s.job_id = j.id AND s.state = 'pending') "
                     "ORDER BY j.id DESC");
      if (!open.run({text_value(uid)})) return fail(error_text(open.error()));
      // The newest job that still has a pending handle is returned instead of a new one, so
      // revoking one card twice yields one job.
      if (open.next()) return open.value(0).toLongLong();
      Statement insert(db_, dialect_,
                       "INSERT INTO revoke_jobs (uid, created) VALUES (?, ?) RETURNING id");
      if (!insert.run({text_value(uid), text_value(time)}) || !insert.next()) {
        return fail(error_text(insert.error()));
      }
      const std::int64_t job = insert.value(0).toLongLong();
      // One status row per handle that has a last read: 'pending' when that read's users hold the
      // UID, 'not-held' otherwise, timed at that read. A handle with no matching read gets no row
      // here; update_jobs adds one when its next read is recorded.
      Statement status(db_, dialect_,
                       "INSERT INTO revoke_status (job_id, handle_id, state, time) "
                       "SELECT ?, h.id, CASE WHEN EXISTS (SELECT 1 FROM read_users u WHERE "
                       "u.read_id = h.last_read_id AND u.uid = ?) THEN 'pending' ELSE "
                       "'not-held' END, r.time FROM handles h JOIN handle_reads r "
                       "ON r.id = h.last_read_id");
      if (!status.run({QVariant::fromValue<qlonglong>(job), text_value(uid)})) {
        return fail(error_text(status.error()));
      }
      return job;
    });
    if (!made) return fail(made.error());
    // The job is loaded again through jobs(uid), outside the transaction, so it comes back with
    // its handle statuses and its journal since creation.
    auto all = jobs(uid);
    if (!all) return fail(all.error());
    for (Job& j : all.value()) {
      if (j.id == made.value()) return std::move(j);
    }
    return fail(std::string("revoke job not found"));
  }

  Result<std::vector<Job>, std::string> jobs(const std::optional<std::string>& uid) override {
    Statement q(db_, dialect_,
                std::string("SELECT id, uid, created FROM revoke_jobs") +
                    (uid ? " WHERE uid = ?" : "") + " ORDER BY id");
    // The one Statement runs with or without the bound UID, matching whether the WHERE clause was
    // added.
    if (!(uid ? q.run({text_value(*uid)}) : q.run({}))) return fail(error_text(q.error()));
    std::vector<Job> out;
    while (q.next()) {
      out.push_back(Job{q.value(0).toLongLong(), text_of(q.value(1)), text_of(q.value(2)), {}, {}});
    }
    // Prepared once and run again for each job.
    Statement status(db_, dialect_,
                     "SELECT s.handle_id, h.name, h.ordinal, s.state, s.time, s.backup FROM "
                     "revoke_status s JOIN handles h ON h.id = s.handle_id WHERE s.job_id = ? "
                     "ORDER BY h.name, h.ordinal");
    for (Job& job : out) {
      if (!status.run({QVariant::fromValue<qlonglong>(job.id)})) {
        return fail(error_text(status.error()));
      }
      while (status.next()) {
        registry::JobHandle h;
        h.handle_id = status.value(0).toLongLong();
        h.handle = registry::shown_name(text_of(status.value(1)), status.value(2).toULongLong());
        h.status.state =
            registry::state_from_name(text_of(status.value(3))).value_or(JobState::Pending);
        h.status.time = text_of(status.value(4));
        h.status.backup = optional_text_of(status.value(5));
        job.handles.push_back(std::move(h));
      }
      // seen_after holds this card's journal records from the job's creation on, across every
      // handle, through the same query path as journal().
      registry::JournalFilter seen;
      seen.card = job.uid;
      seen.from = job.created;
      auto rows = journal(seen);
      if (!rows) return fail(rows.error());
      job.seen_after = std::move(rows.value());
    }
    return out;
  }

  Result<std::vector<registry::PendingJob>, std::string> pending_jobs(
      std::int64_t handle_id) override {
    Statement q(db_, dialect_,
                "SELECT j.id, j.uid FROM revoke_status s JOIN revoke_jobs j ON j.id = s.job_id "
                "WHERE s.handle_id = ? AND s.state = 'pending' ORDER BY j.id");
    if (!q.run({QVariant::fromValue<qlonglong>(handle_id)})) return fail(error_text(q.error()));
    std::vector<registry::PendingJob> out;
    while (q.next()) out.push_back({q.value(0).toLongLong(), text_of(q.value(1))});
    return out;
  }

  Status<std::string> finish_job(std::int64_t job_id, std::int64_t handle_id,
                                 const std::string& time,
                                 const std::optional<std::string>& backup) override {
    // A job and handle pair with no status row updates nothing and still succeeds.
    return in_transaction<Ok>([&]() { return mark_done(job_id, handle_id, time, backup); });
  }

  Result<registry::EntryRecorded, std::string> record_entry(const registry::Entry& entry) override {
    // Entries are recorded once per id, so a sender that repeats an entry after a lost answer adds
    // nothing.
    return in_transaction<registry::EntryRecorded>(
        [&]() -> Result<registry::EntryRecorded, std::string> {
          registry::EntryRecorded out;
          Statement mark(db_, dialect_,
                         "INSERT INTO registry_entries (id, kind, recorded) VALUES (?, ?, ?) "
                         "ON CONFLICT (id) DO NOTHING");
          // The id is marked first. ON CONFLICT DO NOTHING makes an id that is already there
          // affect no row.
          if (!mark.run({text_value(entry.id), QString::fromLatin1(registry::entry_kind(entry)),
                         text_value(iso_now())})) {
            return fail(error_text(mark.error()));
          }
          // A repeated entry is reported as earlier and changes nothing else. The mark commits
          // with the entry's effect, so if the body fails the mark is rolled back too, and a later
          // resend is applied.
          if (mark.affected() == 0) {
            out.earlier = true;
            return out;
          }
          if (const auto* read = std::get_if<HandleRead>(&entry.body)) {
            auto recorded = record_read(*read);
            if (!recorded) return fail(recorded.error());
            out.read = std::move(recorded.value());
          } else if (const auto* write = std::get_if<ReaderWrite>(&entry.body)) {
            if (auto written = write_reader(*write); !written) return fail(written.error());
          } else {
            // Any body that is neither a read nor a reader write is taken as a finished job.
            const auto& done = std::get<registry::JobDone>(entry.body);
            if (auto marked = mark_done(done.job_id, done.handle_id, done.time, done.backup);
                !marked) {
              return fail(marked.error());
            }
          }
          return out;
        });
  }

  // This reflects the most recent in_transaction call only; the reading methods never set it.
  bool connection_lost() const override { return lost_; }

  Status<std::string> queue(const registry::Entry& entry) override {
    return in_transaction<Ok>([&]() -> Result<Ok, std::string> {
      // The outbox is keyed by entry id. Queuing the same id again keeps the first text and its
      // place in seq order.
      Statement q(db_, dialect_,
                  "INSERT INTO outbox (id, entry) VALUES (?, ?) ON CONFLICT (id) DO NOTHING");
      if (!q.run({text_value(entry.id), text_value(registry::entry_text(entry))})) {
        return fail(error_text(q.error()));
      }
      return Ok{};
    });
  }

  Result<std::vector<backups::Entry>, std::string> backup_entries() override {
    Statement q(db_, dialect_,
                "SELECT file, device_text, identification, port, time, size, sha256 FROM backups "
                "ORDER BY id");
    if (!q.run({})) return fail(error_text(q.error()));
    std::vector<backups::Entry> out;
    while (q.next()) {
      out.push_back(backups::Entry{text_of(q.value(0)), text_of(q.value(1)), text_of(q.value(2)),
                                   text_of(q.value(3)), text_of(q.value(4)),
                                   static_cast<std::uintmax_t>(q.value(5).toULongLong()),
                                   text_of(q.value(6))});
    }
    return out;
  }

  Status<std::string> change_backups(const backups::Index::Change& change) override {
    // The index is read inside the write transaction, so the change callback works on rows no
    // other program can alter meanwhile. Its removals are applied before its additions, and a
    // callback failure rolls everything back.
    return in_transaction<Ok>([&]() -> Result<Ok, std::string> {
      auto entries = backup_entries();
      if (!entries) return fail(entries.error());
      auto changed = change(entries.value());
      if (!changed) return fail(changed.error());
      Statement remove(db_, dialect_, "DELETE FROM backups WHERE file = ?");
      for (const std::string& file : changed->removed) {
        if (!remove.run({text_value(file)})) return fail(error_text(remove.error()));
      }
      Statement add(db_, dialect_,
                    "INSERT INTO backups (file, device_text, identification, port, time, size, "
                    "sha256) VALUES (?, ?, ?, ?, ?, ?, ?)");
      for (const backups::Entry& e : changed->added) {
        if (!add.run({text_value(e.file), text_value(e.device_text), text_value(e.identification),
                      text_value(e.port), text_value(e.time),
                      QVariant::fromValue<qulonglong>(e.size), text_value(e.hash)})) {
          return fail(error_text(add.error()));
        }
      }
      return Ok{};
    });
  }

  Result<std::vector<registry::Entry>, std::string> queued() override {
    // Entries come in the order they were queued, by seq. One entry that cannot be parsed fails
    // the whole listing.
    Statement q(db_, dialect_, "SELECT entry FROM outbox ORDER BY seq");
    if (!q.run({})) return fail(error_text(q.error()));
    std::vector<registry::Entry> out;
    while (q.next()) {
      auto entry = registry::entry_from_text(text_of(q.value(0)));
      if (!entry) return fail(std::string("запись очереди реестра не разобрана"));
      out.push_back(std::move(*entry));
    }
    return out;
  }

  Status<std::string> unqueue(const std::string& id) override {
    return in_transaction<Ok>([&]() -> Result<Ok, std::string> {
      // An id that is not queued deletes nothing and still succeeds.
      Statement q(db_, dialect_, "DELETE FROM outbox WHERE id = ?");
      if (!q.run({text_value(id)})) return fail(error_text(q.error()));
      return Ok{};
    });
  }

  // Exposed for copying a whole registry, which works below the Storage interface.
  QSqlDatabase& database() { return db_; }
  const SqlDialect& dialect() const { return dialect_; }

 private:
  // The local time at which an entry id was first recorded, stored in registry_entries.
  static std::string iso_now() { return registry::iso_time(system_local_time()); }

  Result<std::int64_t, std::string> write_reader(const ReaderWrite& write) {
    // -1 stands for no OSDP address. A NULL here would never count as a conflict under UNIQUE
    // (port, identification, osdp_address), and each write would then add a new reader row.
    const int address = write.osdp_address.value_or(-1);
    Statement add(db_, dialect_,
                  "INSERT INTO readers (port, identification, osdp_address, name) "
                  "VALUES (?, ?, ?, '') ON CONFLICT (port, identification, osdp_address) "
                  "DO NOTHING");
    if (!add.run({text_value(write.port), text_value(write.identification), address})) {
      return fail(error_text(add.error()));
    }
    // The id is looked up again because DO NOTHING returns no row when the reader already existed.
    Statement find(db_, dialect_,
                   "SELECT id FROM readers WHERE port = ? AND identification = ? AND "
                   "osdp_address = ?");
    if (!find.run({text_value(write.port), text_value(write.identification), address}) ||
        !find.next()) {
      return fail(error_text(find.error()));
    }
    const std::int64_t reader = find.value(0).toLongLong();
    // The confirmed list is stored as JSON array text, which reader_history parses back.
    nlohmann::json confirmed = write.confirmed;
    Statement insert(db_, dialect_,
                     "INSERT INTO reader_writes (reader_id, time, kind, osdp_baud, profile, "
                     "confirmed) VALUES (?, ?, ?, ?, ?, ?)");
    if (!insert.run({QVariant::fromValue<qlonglong>(reader), text_value(write.time),
                     QString::fromLatin1(registry::kind_name(write.kind)),
                     optional_text(write.osdp_baud), text_value(write.profile),
                     text_value(confirmed.dump())})) {
      return fail(error_text(insert.error()));
    }
    return reader;
  }

  Status<std::string> mark_done(std::int64_t job_id, std::int64_t handle_id,
                                const std::string& time, const std::optional<std::string>& backup) {
    // This sets 'done' whatever the earlier state was. A pair with no status row updates nothing.
    Statement q(db_, dialect_,
                "UPDATE revoke_status SET state = 'done', time = ?, backup = ? "
                "WHERE job_id = ? AND handle_id = ?");
    if (!q.run({text_value(time), optional_text(backup), QVariant::fromValue<qlonglong>(job_id),
                QVariant::fromValue<qlonglong>(handle_id)})) {
      return fail(error_text(q.error()));
    }
    return Ok{};
  }

  // Runs `body` in one write transaction: committed when it succeeds, rolled back otherwise.
  // A transaction that lost a race with another program's runs again, a bounded number of
  // times; no lock is held between the tries.
  template <class T, class Body>
  Result<T, std::string> in_transaction(Body&& body) {
    // Twelve tries in all, the first included.
    constexpr int kTries = 12;
    for (int attempt = 1;; ++attempt) {
      // last_failure is cleared before each try, so retryable and connection_lost judge only this
      // try's failure.
      last_failure = QSqlError();
      auto result = attempt_transaction<T>(body);
      // Success, or any failure other than a lost server, clears the flag.
      lost_ = !result && velt::connection_lost(last_failure, dialect_);
      // Returns on success, after the twelfth try, or on a failure that is not a lost race.
      // Otherwise it sleeps attempt × 2–9 ms: the third try, for example, waits 6 to 27 ms.
      if (result || attempt == kTries || !retryable(last_failure, dialect_)) return result;
      // Apart a little, so the two do not meet again at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(attempt * (2 + std::rand() % 8)));
    }
  }

  template <class T, class Body>
  Result<T, std::string> attempt_transaction(Body& body) {
    // SQLite's begin_write takes the write lock at once, and PostgreSQL's runs serializable, as
    // the dialect describes.
    QSqlQuery begin(db_);
    if (!begin.exec(QString::fromLatin1(dialect_.begin_write))) {
      last_failure = begin.lastError();
      return fail(error_text(begin.lastError()));
    }
    // The body's statements use the same connection, so they all belong to this transaction.
    Result<T, std::string> result = body();
    QSqlQuery end(db_);
    if (!result) {
      // The rollback's own result is ignored; the body's error is what is reported.
      end.exec(QStringLiteral("ROLLBACK"));
      return result;
    }
    // On PostgreSQL a serializable conflict can first show at COMMIT. Its error is kept in
    // last_failure so in_transaction may retry, and the rollback after it ends any transaction
    // still open.
    if (!end.exec(QStringLiteral("COMMIT"))) {
      last_failure = end.lastError();
      const std::string reason = error_text(end.lastError());
      QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
      return fail(reason);
    }
    return result;
  }

  // The candidates a read may come from.
  struct Evidence {
    // Filled only with handles of the read's name, each listed once.
    std::vector<registry::Candidate> candidates;
  };

  // Gathers, for registry::identify, every handle that could be the one read, with what it shares
  // with the read. The bound `journal` is the JSON batch that record_read built.
  Result<Evidence, std::string> evidence(const HandleRead& read, const QVariant& journal) {
    Evidence ev;
    // Only a handle of the read's name can be the handle it comes from: those sharing records
    // with it, counted in one statement through the per-handle index, and the others of the
    // name.
    std::map<std::int64_t, std::size_t> shared;
    if (!read.journal.empty()) {
      // Each of the read's records ({ROWS}) is matched against handles of the read's name and
      // their archived records with the same position and bytes, and counted per handle. For
      // example, a read of 10 records, 7 of which handle 4 holds, gives shared[4] = 7.
      Statement holders(db_, dialect_,
                        "SELECT j.handle_id, COUNT(*) FROM {ROWS} JOIN handles h ON h.name = ? "
                        "JOIN journal j ON j.handle_id = h.id AND "
                        "j.position = CAST({R:0} AS INTEGER) AND j.record = {R:1} "
                        "GROUP BY j.handle_id");
      if (!holders.run({journal, text_value(read.device_text)})) {
        return fail(error_text(holders.error()));
      }
      while (holders.next()) {
        shared[holders.value(0).toLongLong()] = holders.value(1).toULongLong();
      }
    }
    std::set<std::int64_t> ids;
    for (const auto& [id, n] : shared) ids.insert(id);
    // With an empty name only the sharing handles are candidates, and the join above limits even
    // those to handles with an empty name.
    if (!read.device_text.empty()) {
      Statement named(db_, dialect_, "SELECT id FROM handles WHERE name = ?");
      if (!named.run({text_value(read.device_text)})) return fail(error_text(named.error()));
      while (named.next()) ids.insert(named.value(0).toLongLong());
    }
    // Prepared once and run for each candidate.
    Statement about(db_, dialect_,
                    "SELECT name, last_read_id, EXISTS (SELECT 1 FROM journal j WHERE "
                    "j.handle_id = h.id) FROM handles h WHERE id = ?");
    for (std::int64_t id : ids) {
      if (!about.run({QVariant::fromValue<qlonglong>(id)}) || !about.next()) {
        return fail(error_text(about.error()));
      }
      registry::Candidate c;
      c.handle_id = id;
      c.name = text_of(about.value(0));
      // A NULL last_read_id reads as 0, where users_of finds no rows; such a candidate then
      // matches only a read with no users.
      const std::int64_t last_read = about.value(1).toLongLong();
      c.has_journal = about.value(2).toInt() != 0;
      c.shared_records = shared.contains(id) ? shared[id] : 0;
      auto users = users_of(last_read);
      if (!users) return fail(users.error());
      // users_of returns the candidate's last-read users ordered by slot, and the comparison is
      // element by element.
      c.same_users = users.value() == read.users;
      ev.candidates.push_back(std::move(c));
    }
    return ev;
  }

  // The positions in `read.journal` of the records the handle's archive holds already.
  Result<std::set<std::size_t>, std::string> archived(const HandleRead& read,
                                                      const QVariant& journal,
                                                      std::int64_t handle_id) {
    // The result holds indices into read.journal, taken from the batch's third element ({R:2}),
    // not positions in the handle's archive.
    std::set<std::size_t> out;
    if (read.journal.empty()) return out;
    Statement q(db_, dialect_,
                "SELECT CAST({R:2} AS INTEGER) FROM {ROWS} WHERE EXISTS (SELECT 1 FROM journal j "
                "WHERE j.handle_id = ? AND j.position = CAST({R:0} AS INTEGER) AND "
                "j.record = {R:1})");
    if (!q.run({journal, QVariant::fromValue<qlonglong>(handle_id)})) {
      return fail(error_text(q.error()));
    }
    while (q.next()) out.insert(q.value(0).toULongLong());
    return out;
  }

  // Ordered by slot; a read id with no users gives an empty list.
  Result<std::vector<registry::UserSlot>, std::string> users_of(std::int64_t read_id) {
    Statement q(db_, dialect_,
                "SELECT slot, uid, pin_set FROM read_users WHERE read_id = ? ORDER BY slot");
    if (!q.run({QVariant::fromValue<qlonglong>(read_id)})) return fail(error_text(q.error()));
    std::vector<registry::UserSlot> out;
    while (q.next()) {
      out.push_back({q.value(0).toULongLong(), text_of(q.value(1)), q.value(2).toInt() != 0});
    }
    return out;
  }

  // `except` leaves out the handle being renamed, so its own old ordinal is not counted.
  Result<std::size_t, std::string> next_ordinal(const std::string& name, std::int64_t except) {
    Statement q(db_, dialect_,
                "SELECT COALESCE(MAX(ordinal), 0) FROM handles WHERE name = ? AND id <> ?");
    if (!q.run({text_value(name), QVariant::fromValue<qlonglong>(except)}) || !q.next()) {
      return fail(error_text(q.error()));
    }
    // Handles named "Door" with ordinals 1 and 2 give 3. When no other handle has the name,
    // COALESCE gives 0, and the result is 1.
    return static_cast<std::size_t>(q.value(0).toULongLong()) + 1;
  }

  Result<ReadRecorded, std::string> record_read(const HandleRead& read) {
    // The read's journal as one bound value: [position, record, index in the read] each.
    nlohmann::json keys = nlohmann::json::array();
    // Each element is [position, record, i], read back in SQL as {R:0}, {R:1} and {R:2}.
    for (std::size_t i = 0; i < read.journal.size(); ++i) {
      keys.push_back({read.journal[i].position, read.journal[i].record, i});
    }
    const QVariant journal = json_value(keys);
    auto found = evidence(read, journal);
    if (!found) return fail(found.error());
    const Evidence& ev = found.value();
    // A handle the caller already knows skips identification; otherwise registry::identify chooses
    // among the candidates.
    const registry::Identity identity =
        read.known_handle
            ? registry::Identity{read.known_handle, false}
            : registry::identify(read.device_text, !read.journal.empty(), ev.candidates);

    ReadRecorded out;
    std::size_t ordinal = 1;
    if (identity.handle_id) {
      out.handle_id = *identity.handle_id;
      Statement about(db_, dialect_, "SELECT name, ordinal, name_clash FROM handles WHERE id = ?");
      if (!about.run({QVariant::fromValue<qlonglong>(out.handle_id)}) || !about.next()) {
        return fail(error_text(about.error()));
      }
      ordinal = about.value(1).toULongLong();
      out.name_clash = about.value(2).toInt() != 0;
      // The stored name differs from the read's, so the handle is renamed and takes the next
      // ordinal free under its new name.
      if (text_of(about.value(0)) != read.device_text) {
        // Renamed since its last read: it keeps its history under the new name.
        auto next = next_ordinal(read.device_text, out.handle_id);
        if (!next) return fail(next.error());
        // A handle with an empty name always gets ordinal 1.
        ordinal = read.device_text.empty() ? 1 : next.value();
        // The clash is flagged whenever another handle already held the name, which is exactly
        // when the ordinal exceeds 1.
        out.name_clash = ordinal > 1;
        Statement rename(db_, dialect_,
                         "UPDATE handles SET name = ?, ordinal = ?, name_clash = ? WHERE id = ?");
        if (!rename.run({text_value(read.device_text), QVariant::fromValue<qulonglong>(ordinal),
                         out.name_clash ? 1 : 0, QVariant::fromValue<qlonglong>(out.handle_id)})) {
          return fail(error_text(rename.error()));
        }
      }
    } else {
      auto next = next_ordinal(read.device_text, 0);
      if (!next) return fail(next.error());
      ordinal = read.device_text.empty() ? 1 : next.value();
      out.new_handle = true;
      out.name_clash = identity.name_clash;
      // A new handle is inserted without last_read_id, which is set once its first read exists.
      Statement insert(db_, dialect_,
                       "INSERT INTO handles (name, ordinal, name_clash, identification, "
                       "first_read) VALUES (?, ?, ?, ?, ?) RETURNING id");
      if (!insert.run({text_value(read.device_text), QVariant::fromValue<qulonglong>(ordinal),
                       identity.name_clash ? 1 : 0, text_value(read.identification),
                       text_value(read.time)}) ||
          !insert.next()) {
        return fail(error_text(insert.error()));
      }
      out.handle_id = insert.value(0).toLongLong();
    }
    out.shown_name = registry::shown_name(read.device_text, ordinal);
    const QVariant handle = QVariant::fromValue<qlonglong>(out.handle_id);

    // journal_added starts at 0, because the journal rows need this read's id before the number of
    // added rows is known; it is updated after they are inserted.
    Statement insert_read(db_, dialect_,
                          "INSERT INTO handle_reads (handle_id, time, port, identification, "
                          "device_text, settings, admin_pin_set, whole, backup_file, "
                          "journal_added) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0) RETURNING id");
    if (!insert_read.run({handle, text_value(read.time), text_value(read.port),
                          text_value(read.identification), text_value(read.device_text),
                          text_value(read.settings), read.admin_pin_set ? 1 : 0, read.whole ? 1 : 0,
                          optional_text(read.backup_file)}) ||
        !insert_read.next()) {
      return fail(error_text(insert_read.error()));
    }
    out.read_id = insert_read.value(0).toLongLong();
    const QVariant read_id = QVariant::fromValue<qlonglong>(out.read_id);

    if (!read.users.empty()) {
      nlohmann::json users = nlohmann::json::array();
      for (const auto& u : read.users) users.push_back({u.slot, u.uid, u.pin_set ? 1 : 0});
      // All users go in one statement from [slot, uid, pin_set] rows. The bound read id is cast so
      // that it has the column's type on either engine.
      Statement user(
          db_, dialect_,
          "INSERT INTO read_users (read_id, slot, uid, pin_set) SELECT CAST(? AS {BIGINT}), "
          "CAST({R:0} AS INTEGER), {R:1}, CAST({R:2} AS INTEGER) FROM {ROWS}");
      if (!user.run({read_id, json_value(users)})) return fail(error_text(user.error()));
    }

    // The journal: only what this handle's archive does not hold yet, in one statement.
    std::set<registry::RecordKey> known;
    // A new handle's archive is empty, so the check is skipped.
    if (!out.new_handle) {
      auto held = archived(read, journal, out.handle_id);
      if (!held) return fail(held.error());
      for (std::size_t i : held.value()) known.insert(registry::key_of(read.journal[i]));
    }
    // new_records keeps only the read's records whose keys the archive does not hold yet.
    std::vector<registry::JournalRecord> added = registry::new_records(read.journal, known);
    // Cards are filled in before the insert, so each record is stored with its card_uid.
    auto resolved = resolve(added, out.handle_id, out.read_id, read);
    if (!resolved) return fail(resolved.error());
    if (!added.empty()) {
      nlohmann::json rows = nlohmann::json::array();
      for (const auto& r : added) {
        rows.push_back({r.position, r.record, r.time, r.code,
                        r.user_slot ? nlohmann::json(*r.user_slot) : nlohmann::json(),
                        r.card_uid.empty() ? nlohmann::json() : nlohmann::json(r.card_uid)});
      }
      // ON CONFLICT DO NOTHING skips a record the handle already holds instead of failing. SQLite
      // needs a WHERE clause on an INSERT ... SELECT that has an upsert clause, hence "WHERE 1 =
      // 1".
      Statement record(db_, dialect_,
                       "INSERT INTO journal (handle_id, read_id, position, record, time, code, "
                       "user_slot, card_uid) SELECT CAST(? AS {BIGINT}), CAST(? AS {BIGINT}), "
                       "CAST({R:0} AS INTEGER), {R:1}, {R:2}, "
                       "CAST({R:3} AS INTEGER), CAST({R:4} AS INTEGER), {R:5} FROM {ROWS} "
                       "WHERE 1 = 1 ON CONFLICT (handle_id, position, record) DO NOTHING");
      if (!record.run({handle, read_id, json_value(rows)})) {
        return fail(error_text(record.error()));
      }
      // Only the inserted rows are counted, so skipped duplicates add nothing. Qt's -1, meaning
      // unknown, becomes 0.
      out.journal_added = static_cast<std::size_t>(std::max(0, record.affected()));
    }

    Statement finish(db_, dialect_, "UPDATE handle_reads SET journal_added = ? WHERE id = ?");
    if (!finish.run({QVariant::fromValue<qulonglong>(out.journal_added), read_id})) {
      return fail(error_text(finish.error()));
    }
    // Set last, once the read row exists. where(), handles(), revoke and update_jobs all treat
    // this read as the handle's current one.
    Statement last(db_, dialect_,
                   "UPDATE handles SET last_read_id = ?, identification = ? WHERE id = ?");
    if (!last.run({read_id, text_value(read.identification), handle})) {
      return fail(error_text(last.error()));
    }

    // Runs after the read's users are stored, so every job's status follows from this read.
    auto jobs = update_jobs(out.handle_id, read);
    if (!jobs) return fail(jobs.error());
    out.pending_revokes = std::move(jobs.value());
    return out;
  }

  // Fills in the card of each admitted user from the handle's reads (this one included).
  Status<std::string> resolve(std::vector<registry::JournalRecord>& records, std::int64_t handle_id,
                              std::int64_t read_id, const HandleRead& read) {
    // Without any user slot there is nothing to resolve, so the handle's reads are not loaded.
    const bool any_user = std::any_of(records.begin(), records.end(),
                                      [](const auto& r) { return r.user_slot.has_value(); });
    if (!any_user) return Ok{};
    // The handle's reads, oldest first. ids and times are parallel vectors, indexed by what
    // read_for_event returns.
    Statement q(db_, dialect_,
                "SELECT id, time FROM handle_reads WHERE handle_id = ? ORDER BY time, id");
    if (!q.run({QVariant::fromValue<qlonglong>(handle_id)})) return fail(error_text(q.error()));
    std::vector<std::int64_t> ids;
    std::vector<std::string> times;
    while (q.next()) {
      ids.push_back(q.value(0).toLongLong());
      times.push_back(text_of(q.value(1)));
    }
    std::map<std::int64_t, std::vector<registry::UserSlot>> users;
    for (auto& r : records) {
      if (!r.user_slot) continue;
      const auto at = registry::read_for_event(r.time, times);
      // A record that no read covers keeps the card it came with.
      if (!at) continue;
      const std::int64_t id = ids[*at];
      if (!users.contains(id)) {
        if (id == read_id) {
          // The current read's users come from memory, since they match what was just inserted.
          users[id] = read.users;
        } else {
          auto loaded = users_of(id);
          if (!loaded) return fail(loaded.error());
          users[id] = std::move(loaded.value());
        }
      }
      // Each read's users are loaded at most once and cached in `users` for the records that
      // follow.
      r.card_uid = registry::card_of_slot(users[id], *r.user_slot);
    }
    return Ok{};
  }

  // Every job's status for this handle after the read; the cards of the pending ones.
  Result<std::vector<std::string>, std::string> update_jobs(std::int64_t handle_id,
                                                            const HandleRead& read) {
    const QVariant handle = QVariant::fromValue<qlonglong>(handle_id);
    Statement q(db_, dialect_,
                "SELECT j.id, j.uid, s.state, s.time, s.backup FROM revoke_jobs j LEFT JOIN "
                "revoke_status s ON s.job_id = j.id AND s.handle_id = ? ORDER BY j.id");
    if (!q.run({handle})) return fail(error_text(q.error()));
    struct Row {
      std::int64_t job;
      std::string uid;
      std::optional<JobStatus> status;
    };
    std::vector<Row> rows;
    while (q.next()) {
      Row row{q.value(0).toLongLong(), text_of(q.value(1)), std::nullopt};
      if (!q.value(2).isNull()) {
        row.status =
            JobStatus{registry::state_from_name(text_of(q.value(2))).value_or(JobState::Pending),
                      text_of(q.value(3)), optional_text_of(q.value(4))};
      }
      rows.push_back(std::move(row));
    }
    Statement upsert(db_, dialect_,
                     "INSERT INTO revoke_status (job_id, handle_id, state, time, backup) "
                     "VALUES (?, ?, ?, ?, ?) ON CONFLICT (job_id, handle_id) DO UPDATE SET "
                     "state = excluded.state, time = excluded.time, backup = excluded.backup");
    std::vector<std::string> pending;
    for (const Row& row : rows) {
      // The next status follows from whether this read's users hold the card, timed at this read.
      const JobStatus next =
          registry::status_after_read(row.status, registry::holds(read.users, row.uid), read.time);
      if (next.state == JobState::Pending) pending.push_back(row.uid);
      // Unchanged statuses are not written again.
      if (row.status && *row.status == next) continue;
      // The upsert also creates the row for a handle the job did not list yet.
      if (!upsert.run({QVariant::fromValue<qlonglong>(row.job), handle,
                       QString::fromLatin1(registry::state_name(next.state)), text_value(next.time),
                       optional_text(next.backup)})) {
        return fail(error_text(upsert.error()));
      }
    }
    return pending;
  }

  // A named connection, closed and removed by the destructor.
  QSqlDatabase db_;
  // Bound by reference at construction, so the dialect object must outlive the storage.
  const SqlDialect& dialect_;
  bool lost_ = false;
};

// --- Opening -------------------------------------------------------------------------------

Result<int, SqlFailure> schema_version(QSqlDatabase& db) {
  QSqlQuery q(db);
  // Creates the version table when missing, so a new or empty database answers 0.
  if (!q.exec(QString::fromLatin1(kVersionTable))) return fail(SqlFailure{q.lastError()});
  if (!q.exec(QStringLiteral("SELECT version FROM registry_schema"))) {
    return fail(SqlFailure{q.lastError()});
  }
  // No row means version 0.
  return q.next() ? q.value(0).toInt() : 0;
}

// Migrates to `target` in one transaction; another program migrating at the same time waits
// and then finds the work done.
Status<SqlFailure> migrate(QSqlDatabase& db, const SqlDialect& dialect, int target) {
  QSqlQuery q(db);
  // Each statement sees what committed before it, so waiting at the lock and then reading the
  // version shows another program's finished migration.
  if (!q.exec(QString::fromLatin1(dialect.begin_migration))) {
    return fail(SqlFailure{q.lastError()});
  }
  auto rollback = [&](const QSqlError& error) -> Status<SqlFailure> {
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    return fail(SqlFailure{error});
  };
  // SQLite's lock text is empty and is skipped.
  if (*dialect.migration_lock != '\0' && !q.exec(QString::fromLatin1(dialect.migration_lock))) {
    return rollback(q.lastError());
  }
  // The version is read after the lock, so a program that waited finds the other's work and stops.
  auto version = schema_version(db);
  if (!version) return rollback(version.error().error);
  const int from = version.value();
  // At or past the target, the empty transaction is committed and nothing changes. A newer schema
  // is refused by the callers, not here.
  if (from >= target) {
    QSqlQuery(db).exec(QStringLiteral("COMMIT"));
    return Ok{};
  }
  // From 2 to target 5 runs the lists for 3, 4 and 5, that is migrations()[2], [3] and [4], in one
  // transaction.
  for (int v = from + 1; v <= target; ++v) {
    for (const std::string& sql : migrations()[static_cast<std::size_t>(v - 1)]) {
      if (!q.exec(QString::fromStdString(dialect_sql(sql, dialect))))
        return rollback(q.lastError());
    }
  }
  // Version 0 means the table has no row yet, so one is inserted; otherwise the single row is
  // updated.
  const bool had_row = from > 0;
  q.prepare(had_row ? QStringLiteral("UPDATE registry_schema SET version = ?")
                    : QStringLiteral("INSERT INTO registry_schema (version) VALUES (?)"));
  q.bindValue(0, target);
  if (!q.exec()) return rollback(q.lastError());
  // A failed commit is rolled back and reported like any other failure.
  if (!q.exec(QStringLiteral("COMMIT"))) return rollback(q.lastError());
  return Ok{};
}

// Why opening failed: the file is damaged (set it aside), or another reason to tell.
struct OpenFailure {
  // True only for the damage codes: open_sqlite_registry then sets the file aside and starts
  // afresh.
  bool damaged = false;
  std::string reason;
};

void drop_connection(QSqlDatabase& db) {
  const QString name = db.connectionName();
  db.close();
  // Emptied before removeDatabase, which otherwise keeps the connection while a handle refers to
  // it.
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(name);
}

// Only the owner may read the registry: it holds card UIDs, reader keys and names.
void make_owner_only(const QString& path) {
  // Group and others lose all access; a missing file is skipped.
  if (QFileInfo::exists(path)) {
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }
}

OpenFailure open_failure(const QSqlError& error) {
  // Damage is tested first, then the busy codes; any other error becomes a general failure with
  // the driver's text.
  if (damaged_code(error)) return {true, error_text(error)};
  if (busy_code(error)) return {false, kRegistryLockedText};
  return {false, std::string(kRegistryOpenFailedText) + ": " + error_text(error)};
}

Result<std::unique_ptr<registry::Storage>, OpenFailure> open_file(const QString& path,
                                                                  int target_version,
                                                                  int busy_timeout_ms) {
  const SqlDialect& dialect = sqlite_dialect();
  // Registered under a new name, so this open never disturbs another connection.
  QSqlDatabase db =
      QSqlDatabase::addDatabase(QString::fromLatin1(dialect.driver), new_connection_name());
  if (!db.isValid()) {
    // An invalid connection means the driver is missing. Its name is removed, so nothing stays
    // registered.
    QSqlDatabase::removeDatabase(db.connectionName());
    return fail(
        OpenFailure{false, std::string(kRegistryOpenFailedText) + ": драйвер QSQLITE не найден"});
  }
  db.setDatabaseName(path);
  // The driver's own busy wait, in milliseconds, for a file another program has locked.
  db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_timeout_ms));
  // Checked before open, because opening creates a missing file.
  const bool existed = QFileInfo::exists(path);
  if (!db.open()) {
    const OpenFailure failure = open_failure(db.lastError());
    drop_connection(db);
    return fail(failure);
  }
  // Only a file this call created is narrowed here, before any schema is written into it.
  if (!existed) make_owner_only(path);
  std::string wait = dialect.wait_for_lock;
  // wait_for_lock must hold "%d"; with 5000 it becomes the text for a 5000 ms wait.
  wait.replace(wait.find("%d"), 2, std::to_string(busy_timeout_ms));
  // The wait comes first and then the dialect's setup, in the order the dialect requires.
  std::vector<std::string> setup = {wait};
  setup.insert(setup.end(), dialect.session_setup.begin(), dialect.session_setup.end());
  for (const std::string& sql : setup) {
    QSqlQuery q(db);
    if (!q.exec(QString::fromStdString(sql))) {
      const OpenFailure failure = open_failure(q.lastError());
      drop_connection(db);
      return fail(failure);
    }
  }
  auto version = schema_version(db);
  if (!version) {
    const OpenFailure failure = open_failure(version.error().error);
    drop_connection(db);
    return fail(failure);
  }
  // A file with a newer schema is refused before migrate can touch it. "%d" in the message becomes
  // the version found.
  if (version.value() > kRegistrySchemaVersion) {
    drop_connection(db);
    std::string text = kRegistryNewerText;
    text.replace(text.find("%d"), 2, std::to_string(version.value()));
    return fail(OpenFailure{false, text});
  }
  if (auto migrated = migrate(db, dialect, target_version); !migrated) {
    const OpenFailure failure = open_failure(migrated.error().error);
    drop_connection(db);
    return fail(failure);
  }
  // The file and the -wal and -shm files SQLite keeps beside it are narrowed on every open, new or
  // not; missing ones are skipped.
  for (const char* suffix : {"", "-wal", "-shm"})
    make_owner_only(path + QString::fromLatin1(suffix));
  return std::unique_ptr<registry::Storage>(std::make_unique<SqlRegistry>(db, dialect));
}

// "registry.damaged-2025-03-21_14-05-09.sqlite", or with "_2", "_3" ... when that is taken.
QString damaged_name(const QDir& folder, const std::tm& now) {
  // The stem carries the local time in kFileTimePattern.
  const QString stem = QStringLiteral("registry.damaged-") +
                       QString::fromStdString(format_time(now, kFileTimePattern));
  QString name = stem + QStringLiteral(".sqlite");
  // A name is taken if the file or its -wal exists; "_2", "_3" and so on follow until both are
  // free.
  for (int n = 2; folder.exists(name) || folder.exists(name + QStringLiteral("-wal")); ++n) {
    name = stem + QStringLiteral("_%1.sqlite").arg(n);
  }
  return name;
}

// --- PostgreSQL ---------------------------------------------------------------------------

Result<std::unique_ptr<SqlRegistry>, std::string> open_postgres(const PostgresTarget& target,
                                                                int target_version,
                                                                int lock_timeout_ms) {
  const SqlDialect& dialect = postgres_dialect();
  // Registered under a new name, as with the file.
  QSqlDatabase db =
      QSqlDatabase::addDatabase(QString::fromLatin1(dialect.driver), new_connection_name());
  if (!db.isValid()) {
    drop_connection(db);
    return fail(std::string(kRegistryOpenFailedText) + ": " + kRegistryNoPostgresDriverText);
  }
  // The driver quotes these four for libpq; the rest were checked to need no quoting.
  if (!target.host.empty()) db.setHostName(QString::fromStdString(target.host));
  if (target.port > 0) db.setPort(target.port);
  if (!target.user.empty()) db.setUserName(QString::fromStdString(target.user));
  if (!target.database.empty()) db.setDatabaseName(QString::fromStdString(target.database));
  db.setConnectOptions(QString::fromStdString(postgres_connect_options(target)));
  if (!db.open()) {
    const QSqlError error = db.lastError();
    drop_connection(db);
    // Both texts are joined, so postgres_connect_error's substring tests see libpq's words and the
    // driver's.
    return fail(postgres_connect_error(
        (error.databaseText() + QLatin1Char(' ') + error.driverText()).toStdString(),
        target.shown));
  }
  // Closes the connection and appends the shown URI to the reason.
  auto refuse =
      [&](const std::string& reason) -> Result<std::unique_ptr<SqlRegistry>, std::string> {
    drop_connection(db);
    return fail(reason + " (" + target.shown + ")");
  };
  {
    // Over a network, reader keys go encrypted unless the operator chose otherwise.
    QSqlQuery q(db);
    // inet_server_addr() is NULL over a local socket, so the first column tells a network
    // connection. The second is this backend's SSL flag, false when pg_stat_ssl has no row for it.
    if (!q.exec(QStringLiteral(
            "SELECT inet_server_addr() IS NOT NULL, COALESCE((SELECT ssl FROM pg_stat_ssl WHERE "
            "pid = pg_backend_pid()), false)")) ||
        !q.next()) {
      return refuse(std::string(kRegistryOpenFailedText) + ": " + error_text(q.lastError()));
    }
    // Refused only for a network connection without encryption when the URI named no sslmode, for
    // example when a service file supplied the host and parsing added no sslmode=require.
    if (q.value(0).toBool() && !q.value(1).toBool() && !target.sslmode) {
      return refuse(kRegistryUnencryptedText);
    }
  }
  std::string wait = dialect.wait_for_lock;
  wait.replace(wait.find("%d"), 2, std::to_string(lock_timeout_ms));
  std::vector<std::string> setup = {wait};
  setup.insert(setup.end(), dialect.session_setup.begin(), dialect.session_setup.end());
  for (const std::string& sql : setup) {
    QSqlQuery q(db);
    if (!q.exec(QString::fromStdString(sql))) {
      return refuse(std::string(kRegistryOpenFailedText) + ": " + error_text(q.lastError()));
    }
  }
  // Migrates first. A newer schema is left as it is, since migrate only commits when the version
  // is at or past its target, and the check below then refuses it.
  if (auto migrated = migrate(db, dialect, target_version); !migrated) {
    return refuse(std::string(kRegistryOpenFailedText) + ": " + error_text(migrated.error().error));
  }
  auto version = schema_version(db);
  if (!version) {
    return refuse(std::string(kRegistryOpenFailedText) + ": " + error_text(version.error().error));
  }
  if (version.value() > kRegistrySchemaVersion) {
    std::string text = kRegistryNewerDatabaseText;
    text.replace(text.find("%d"), 2, std::to_string(version.value()));
    return refuse(text);
  }
  return std::make_unique<SqlRegistry>(db, dialect);
}

// Any registry, as the concrete storage (copying reaches under the interface).
Result<std::unique_ptr<SqlRegistry>, std::string> open_concrete(const RegistryLocation& location) {
  if (location.postgres) {
    // The busy time-out also serves as PostgreSQL's lock wait.
    return open_postgres(*location.postgres, kRegistrySchemaVersion, kRegistryBusyTimeoutMs);
  }
  // No notice is given: a damaged file is set aside without telling.
  auto opened = open_sqlite_registry(location.sqlite_file, {}, system_local_time());
  if (!opened) return fail(opened.error());
  // The cast holds because open_sqlite_registry builds its storage through open_file, which
  // creates a SqlRegistry.
  return std::unique_ptr<SqlRegistry>(static_cast<SqlRegistry*>(opened.value().release()));
}

// --- Copying a whole registry ---------------------------------------------------------------

// The tables a copy carries, parents before the tables that refer to them.
const std::vector<std::string>& copied_tables() {
  // Inserted in this order, a referenced row is always in place first: handles before
  // handle_reads, read_users and journal; readers before reader_writes; revoke_jobs before
  // revoke_status.
  static const std::vector<std::string> all = {
      "handles",       "handle_reads", "read_users",  "journal",       "readers",
      "reader_writes", "cards",        "revoke_jobs", "revoke_status", "registry_entries"};
  return all;
}

// Not the site's records: the schema version, one computer's outbox and the index of its own
// backup files (they stay in its data folder), the engine's own tables.
bool not_copied(const std::string& table) {
  // The "sqlite_" prefix covers the engine's own tables, such as sqlite_sequence.
  return table == "registry_schema" || table == "outbox" || table == "backups" ||
         table.rfind("sqlite_", 0) == 0;
}

std::vector<std::string> tables_of(QSqlDatabase& db) {
  std::vector<std::string> out;
  // QSql::Tables lists user tables only, without views or system tables.
  for (const QString& t : db.tables(QSql::Tables)) {
    if (!not_copied(t.toStdString())) out.push_back(t.toStdString());
  }
  // Sorted, so registry_rows lists tables in the same order on either engine.
  std::sort(out.begin(), out.end());
  return out;
}

QStringList columns_of(QSqlDatabase& db, const std::string& table) {
  QStringList out;
  // The record gives the table's column names in order; the copy uses them both to read and to
  // write.
  const QSqlRecord record = db.record(QString::fromStdString(table));
  for (int i = 0; i < record.count(); ++i) out << record.fieldName(i);
  return out;
}

Status<std::string> copy_tables(SqlRegistry& from, SqlRegistry& to) {
  QSqlDatabase& source = from.database();
  QSqlDatabase& target = to.database();
  // Every site table of the source must be one this version copies; an unknown one stops the copy
  // before anything is written.
  for (const std::string& table : tables_of(source)) {
    const auto& known = copied_tables();
    if (std::find(known.begin(), known.end(), table) == known.end()) {
      return fail(std::string(kRegistryCopyFailedText) + ": таблица " + table +
                  " не знакома этой версии программы");
    }
  }
  // Every target table must be empty. Copied rows keep their ids, so they could clash with rows
  // already there.
  for (const std::string& table : copied_tables()) {
    QSqlQuery count(target);
    if (!count.exec(QString::fromStdString("SELECT COUNT(*) FROM " + table)) || !count.next()) {
      return fail(std::string(kRegistryCopyFailedText) + ": " + error_text(count.lastError()));
    }
    if (count.value(0).toLongLong() > 0) return fail(std::string(kRegistryCopyNotEmptyText));
  }
  for (const std::string& table : copied_tables()) {
    const QStringList columns = columns_of(source, table);
    QStringList marks;
    for (qsizetype i = 0; i < columns.size(); ++i) marks << QStringLiteral("?");
    QSqlQuery read(source);
    read.setForwardOnly(true);
    if (!read.exec(QStringLiteral("SELECT %1 FROM %2")
                       .arg(columns.join(QStringLiteral(", ")), QString::fromStdString(table)))) {
      return fail(std::string(kRegistryCopyFailedText) + ": " + error_text(read.lastError()));
    }
    QSqlQuery write(target);
    if (!write.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                           .arg(QString::fromStdString(table), columns.join(QStringLiteral(", ")),
                                marks.join(QStringLiteral(", "))))) {
      return fail(std::string(kRegistryCopyFailedText) + ": " + error_text(write.lastError()));
    }
    while (read.next()) {
      // Values are copied as they are, ids included, so references between tables stay valid.
      for (int i = 0; i < columns.size(); ++i) write.bindValue(i, read.value(i));
      if (!write.exec()) {
        return fail(std::string(kRegistryCopyFailedText) + ": " + table + ": " +
                    error_text(write.lastError()));
      }
    }
    const char* continue_ids = to.dialect().continue_ids;
    // Only tables with an id column need their numbering moved past the copied ids.
    // registry_entries is skipped: its id is text.
    if (*continue_ids != '\0' && columns.contains(QStringLiteral("id")) &&
        table != "registry_entries") {
      QSqlQuery ids(target);
      if (!ids.exec(QString::fromStdString(with_name(continue_ids, table)))) {
        return fail(std::string(kRegistryCopyFailedText) + ": " + error_text(ids.lastError()));
      }
    }
  }
  return Ok{};
}

}  // namespace

Result<std::unique_ptr<registry::Storage>, std::string> open_sqlite_registry(
    const std::string& file, const registry::Notice& notice, const std::tm& now,
    int busy_timeout_ms) {
  // The path is taken as UTF-8 from its bytes and length.
  const QString path = QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size()));
  const QFileInfo info(path);
  QDir folder = info.absoluteDir();
  // A missing folder is created with owner-only access; an existing folder keeps its permissions.
  if (!folder.exists()) {
    if (!QDir().mkpath(folder.absolutePath())) {
      return fail(std::string(kRegistryOpenFailedText) + ": не удалось создать папку " +
                  folder.absolutePath().toStdString());
    }
    QFile::setPermissions(folder.absolutePath(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  auto opened = open_file(path, kRegistrySchemaVersion, busy_timeout_ms);
  // Success, or a failure that is not damage, is returned at once.
  if (opened) return std::move(opened.value());
  if (!opened.error().damaged) return fail(opened.error().reason);

  // Set aside, never overwritten: the damaged file (and what SQLite kept beside it) is renamed.
  const QString aside = damaged_name(folder, now);
  // The file and its -wal and -shm move under one aside name with the same suffixes; missing ones
  // are skipped.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const QString from = path + QString::fromLatin1(suffix);
    if (!QFileInfo::exists(from)) continue;
    // If any of them cannot be renamed, opening fails and keeps the first failure's reason, rather
    // than creating a file over the damaged one.
    if (!QFile::rename(from, folder.filePath(aside + QString::fromLatin1(suffix)))) {
      return fail(std::string(kRegistryOpenFailedText) +
                  ": файл повреждён и не может быть "
                  "отложен (" +
                  opened.error().reason + ")");
    }
  }
  // The notice names the aside file, so the operator can find it.
  if (notice) notice(registry::set_aside_text(folder.filePath(aside).toStdString()));
  // The second open creates a new, empty registry at the original path.
  auto fresh = open_file(path, kRegistrySchemaVersion, busy_timeout_ms);
  if (!fresh) return fail(fresh.error().reason);
  return std::move(fresh.value());
}

registry::Opener sqlite_registry_opener(const std::string& data_folder) {
  // The folder is captured by value, so the opener does not depend on the caller's string.
  return [data_folder](const registry::Notice& notice) {
    const std::string file =
        path_to_utf8(path_from_utf8(data_folder) / path_from_utf8(kRegistryFileName));
    return open_sqlite_registry(file, notice, system_local_time());
  };
}

// Opens the file, creating it when missing, migrates only up to `version`, and closes it again
// when the storage is dropped on return.
Status<std::string> create_sqlite_registry_at_version(const std::string& file, int version) {
  auto opened = open_file(QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size())),
                          version, kRegistryBusyTimeoutMs);
  if (!opened) return fail(opened.error().reason);
  return Ok{};
}

}  // namespace velt

namespace velt {

Result<std::unique_ptr<registry::Storage>, std::string> open_postgres_registry(
    const PostgresTarget& target, int lock_timeout_ms) {
  // Opened at the current schema version, with the caller's lock wait.
  auto opened = open_postgres(target, kRegistrySchemaVersion, lock_timeout_ms);
  if (!opened) return fail(opened.error());
  return std::unique_ptr<registry::Storage>(std::move(opened.value()));
}

Status<std::string> create_postgres_registry_at_version(const PostgresTarget& target, int version) {
  // Migrates only up to `version`; the connection closes when the storage is dropped on return.
  auto opened = open_postgres(target, version, kRegistryBusyTimeoutMs);
  if (!opened) return fail(opened.error());
  return Ok{};
}

Result<RegistryOpeners, std::string> registry_openers(const std::string& location,
                                                      const std::string& data_folder) {
  RegistryOpeners out;
  // An empty location means the default file in the program's data folder.
  if (location.empty()) {
    if (data_folder.empty()) return fail(std::string("папка данных программы не найдена"));
    out.open = sqlite_registry_opener(data_folder);
    out.shown = path_to_utf8(path_from_utf8(data_folder) / path_from_utf8(kRegistryFileName));
    return out;
  }
  auto parsed = parse_registry_location(location);
  if (!parsed) return fail(parsed.error());
  // A path as given, opened with the caller's notice for damage.
  if (!parsed->postgres) {
    const std::string file = parsed->sqlite_file;
    out.open = [file](const registry::Notice& notice) {
      return open_sqlite_registry(file, notice, system_local_time());
    };
    out.shown = file;
    return out;
  }
  const PostgresTarget target = *parsed->postgres;
  // PostgreSQL never reports damage, so the notice goes unused. When a data folder is known, the
  // local SQLite registry there serves as the outbox.
  out.open = [target](const registry::Notice&) { return open_postgres_registry(target); };
  if (!data_folder.empty()) out.outbox = sqlite_registry_opener(data_folder);
  out.shown = target.shown;
  return out;
}

}  // namespace velt

namespace velt {

Status<std::string> copy_registry(const std::string& from, const std::string& to) {
  // Both locations are parsed before anything is opened, so a bad target URI fails without
  // touching the source.
  auto source_at = parse_registry_location(from);
  if (!source_at) return fail(source_at.error());
  auto target_at = parse_registry_location(to);
  if (!target_at) return fail(target_at.error());
  auto source = open_concrete(source_at.value());
  if (!source) return fail(source.error());
  auto target = open_concrete(target_at.value());
  if (!target) return fail(target.error());
  SqlRegistry& a = *source.value();
  SqlRegistry& b = *target.value();
  // The source reads in one transaction, so the copy sees a single moment of it.
  QSqlQuery begin_read(a.database());
  if (!begin_read.exec(QString::fromLatin1(a.dialect().begin_read))) {
    return fail(std::string(kRegistryCopyFailedText) + ": " + error_text(begin_read.lastError()));
  }
  QSqlQuery begin_write(b.database());
  if (!begin_write.exec(QString::fromLatin1(b.dialect().begin_write))) {
    // The source's transaction is ended when the target cannot begin one.
    QSqlQuery(a.database()).exec(QStringLiteral("ROLLBACK"));
    return fail(std::string(kRegistryCopyFailedText) + ": " + error_text(begin_write.lastError()));
  }
  auto copied = copy_tables(a, b);
  // The source only read, so it is always rolled back, whether or not the copy succeeded.
  QSqlQuery(a.database()).exec(QStringLiteral("ROLLBACK"));
  if (!copied) {
    QSqlQuery(b.database()).exec(QStringLiteral("ROLLBACK"));
    return copied;
  }
  QSqlQuery commit(b.database());
  if (!commit.exec(QStringLiteral("COMMIT"))) {
    const std::string reason = error_text(commit.lastError());
    // A failed commit is rolled back, leaving the target as empty as before.
    QSqlQuery(b.database()).exec(QStringLiteral("ROLLBACK"));
    return fail(std::string(kRegistryCopyFailedText) + ": " + reason);
  }
  return Ok{};
}

// Every site table as text rows, with NULL written as "\N" so it differs from empty text. Rows are
// sorted, so two registries holding the same data compare equal whatever their engine or insert
// order.
Result<RegistryRows, std::string> registry_rows(const std::string& location) {
  auto at = parse_registry_location(location);
  if (!at) return fail(at.error());
  auto opened = open_concrete(at.value());
  if (!opened) return fail(opened.error());
  QSqlDatabase& db = opened.value()->database();
  RegistryRows out;
  for (const std::string& table : tables_of(db)) {
    const QStringList columns = columns_of(db, table);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT %1 FROM %2")
                    .arg(columns.join(QStringLiteral(", ")), QString::fromStdString(table)))) {
      return fail(error_text(q.lastError()));
    }
    auto& rows = out[table];
    while (q.next()) {
      std::vector<std::string> row;
      for (int i = 0; i < columns.size(); ++i) {
        row.push_back(q.value(i).isNull() ? std::string("\\N") : text_of(q.value(i)));
      }
      rows.push_back(std::move(row));
    }
    // Sorting by the whole row removes any dependence on the order in which the engine returned
    // them.
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

}  // namespace velt

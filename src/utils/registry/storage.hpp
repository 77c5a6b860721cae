// The site registry's storage, as the rules see it: plain values in and out, no SQL. One
// implementation keeps it in a database through Qt SQL (src/utils/qt/registry_storage); tests
// may bind any other. Every call is one transaction: it happens whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/backups.hpp"
#include "utils/registry/entry.hpp"
#include "utils/registry/records.hpp"
#include "utils/registry/revoke.hpp"
#include "utils/result.hpp"

namespace velt::registry {

// What recording a handle read did.
struct ReadRecorded {
  std::int64_t handle_id = 0;
  std::int64_t read_id = 0;
  // The name shown for the handle (unnamed and shared names made distinct).
  std::string shown_name;
  bool new_handle = false;
  // A new handle with a name another handle already has.
  bool name_clash = false;
  std::size_t journal_added = 0;
  // The cards of the revoke jobs now pending on this handle.
  std::vector<std::string> pending_revokes;
};

struct HandleSummary {
  std::int64_t id = 0;
  std::string name;        // the text record; empty: unnamed
  std::string shown_name;  // as lists show it
  bool name_clash = false;
  std::string identification;
  std::string last_port;
  std::string last_read;  // time
  std::optional<std::string> last_backup;
  std::size_t reads = 0;
  std::size_t journal_records = 0;
};

// One recorded read of a handle, as its history lists it.
struct HandleReadSummary {
  std::string time;
  std::string port;
  std::optional<std::string> backup_file;
  bool whole = false;
  // Used slots in that read.
  std::size_t users = 0;
  // Journal records that read added to the archive.
  std::size_t journal_added = 0;
};

struct ReaderSummary {
  std::int64_t id = 0;
  std::string port;
  std::string identification;
  std::optional<int> osdp_address;
  std::string name;
  std::string last_write;  // time
  std::size_t writes = 0;
};

struct Card {
  std::string uid;
  std::string holder;
  bool operator==(const Card&) const = default;
};

// One slot of one handle's last read that holds a card.
struct Placement {
  std::int64_t handle_id = 0;
  std::string handle;  // shown name
  std::size_t slot = 0;
  std::string read_time;
  std::string port;
};

struct JournalFilter {
  std::optional<std::int64_t> handle_id;
  std::optional<std::string> from;  // times, inclusive
  std::optional<std::string> to;
  std::optional<int> code;
  // A card UID (normalized), or a holder's name as typed in the cards list.
  std::optional<std::string> card;
  std::optional<std::string> holder;
  std::size_t limit = 0;  // 0: all
};

struct JournalRow {
  std::int64_t handle_id = 0;
  std::string handle;  // shown name
  std::size_t position = 0;
  std::string time;
  int code = 0;
  std::string description;
  std::string card_uid;
  std::string holder;
  // The card was revoked before (a lost card tried at a door).
  bool revoked_card = false;
};

struct JobHandle {
  std::int64_t handle_id = 0;
  std::string handle;
  JobStatus status;
};

struct Job {
  std::int64_t id = 0;
  std::string uid;
  std::string created;
  std::vector<JobHandle> handles;
  // Journal records of the card since the job was made (tried at a door after the loss).
  std::vector<JournalRow> seen_after;
};

// A pending job on one handle.
struct PendingJob {
  std::int64_t job_id = 0;
  std::string uid;
};

// What recording an entry did.
struct EntryRecorded {
  // The entry's id was recorded before (sent again after a lost reply): nothing was added.
  bool earlier = false;
  // A handle read recorded now.
  std::optional<ReadRecorded> read;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // --- Recording (device work) ---
  virtual Result<ReadRecorded, std::string> record_handle_read(const HandleRead& read) = 0;
  // The reader id.
  virtual Result<std::int64_t, std::string> record_reader_write(const ReaderWrite& write) = 0;

  // --- Looking up ---
  virtual Result<std::vector<HandleSummary>, std::string> handles() = 0;
  virtual Result<std::vector<ReaderSummary>, std::string> readers() = 0;
  // A handle's reads, newest first.
  virtual Result<std::vector<HandleReadSummary>, std::string> handle_history(
      std::int64_t handle_id) = 0;
  // A reader's writes, newest first.
  virtual Result<std::vector<ReaderWrite>, std::string> reader_history(std::int64_t reader_id) = 0;
  virtual Result<std::vector<Card>, std::string> cards() = 0;
  virtual Result<std::vector<Placement>, std::string> where(const std::string& uid) = 0;
  // Newest first.
  virtual Result<std::vector<JournalRow>, std::string> journal(const JournalFilter& filter) = 0;

  // --- Changing ---
  // Adds the cards or changes their holders (an empty holder keeps the card without one).
  virtual Status<std::string> set_cards(const std::vector<Card>& cards) = 0;
  virtual Status<std::string> name_reader(std::int64_t reader_id, const std::string& name) = 0;

  // --- Revoking ---
  // Makes the job (or returns the open one for that card) with a status for every handle by
  // its last read.
  virtual Result<Job, std::string> revoke(const std::string& uid, const std::string& time) = 0;
  // The jobs of `uid`, or all when none.
  virtual Result<std::vector<Job>, std::string> jobs(const std::optional<std::string>& uid) = 0;
  virtual Result<std::vector<PendingJob>, std::string> pending_jobs(std::int64_t handle_id) = 0;
  virtual Status<std::string> finish_job(std::int64_t job_id, std::int64_t handle_id,
                                         const std::string& time,
                                         const std::optional<std::string>& backup) = 0;

  // --- The automatic backups' index (see backups::Index) ---
  // Oldest first.
  virtual Result<std::vector<backups::Entry>, std::string> backup_entries() = 0;
  // Runs `change` on the entries and keeps what it gives, in one transaction.
  virtual Status<std::string> change_backups(const backups::Index::Change& change) = 0;
  // --- Entries sent with an id (a registry shared on a server) ---
  // Records the entry and its id in one transaction; an id recorded before adds nothing.
  virtual Result<EntryRecorded, std::string> record_entry(const Entry& entry) = 0;
  // The last failure was the server going away (not the entry): it may be sent again later.
  virtual bool connection_lost() const { return false; }

  // --- The outbox: entries waiting for the shared registry, kept in the local one ---
  virtual Status<std::string> queue(const Entry& entry) = 0;
  // In the order queued.
  virtual Result<std::vector<Entry>, std::string> queued() = 0;
  virtual Status<std::string> unqueue(const std::string& id) = 0;
};

}  // namespace velt::registry

// How a read's journal joins the archive: a record is known by its position and its bytes,
// so one archived before is stored once, and records the handle has since written over stay
// where they were archived. "Пользователь N" is resolved to the card slot N held at the last
// read before the event.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/registry/records.hpp"

namespace velt::registry {

// What identifies an archived record: its position and its (PIN-blanked) bytes.
using RecordKey = std::pair<std::size_t, std::string>;
RecordKey key_of(const JournalRecord& record);

// The records of `read` that `archived` does not hold yet, in journal order, each key once.
std::vector<JournalRecord> new_records(const std::vector<JournalRecord>& read,
                                       const std::set<RecordKey>& archived);

// The users of one earlier read of the handle (or of the read being archived).
struct UsersAt {
  std::string time;
  std::vector<UserSlot> users;
};

// The position in `reads` (oldest first) of the read whose users tell who "Пользователь N"
// of an event at `event_time` was: the last read at or before the event, or, for an event
// older than every read, the oldest read. None when `reads` is empty.
std::optional<std::size_t> read_for_event(const std::string& event_time,
                                          const std::vector<std::string>& read_times);

// Fills in the card of every user event of `records` from `reads` (oldest first; the read
// being archived last).
void resolve_users(std::vector<JournalRecord>& records, const std::vector<UsersAt>& reads);

}  // namespace velt::registry

/*
 * Chooses the journal records of a read still to archive and names the card behind each user
 * event. new_records compares keys against the archive and within the read; resolve_users finds
 * each event's read with read_for_event and looks up its slot there.
 */
#include "utils/registry/journal_archive.hpp"

#include <algorithm>

namespace velt::registry {

RecordKey key_of(const JournalRecord& record) {
  return {record.position, record.record};
}

std::vector<JournalRecord> new_records(const std::vector<JournalRecord>& read,
                                       const std::set<RecordKey>& archived) {
  std::vector<JournalRecord> out;
  std::set<RecordKey> taken;
  for (const JournalRecord& r : read) {
    RecordKey key = key_of(r);
    // A key already seen in this read is skipped too, so a record listed twice is added once.
    if (archived.contains(key) || !taken.insert(std::move(key)).second) continue;
    out.push_back(r);
  }
  return out;
}

std::optional<std::size_t> read_for_event(const std::string& event_time,
                                          const std::vector<std::string>& read_times) {
  if (read_times.empty()) return std::nullopt;
  // Read times sort as text: both are "YYYY-MM-DD HH:MM:SS".
  const auto after = std::upper_bound(read_times.begin(), read_times.end(), event_time);
  if (after == read_times.begin()) return 0;
  return static_cast<std::size_t>(after - read_times.begin()) - 1;
}

void resolve_users(std::vector<JournalRecord>& records, const std::vector<UsersAt>& reads) {
  std::vector<std::string> times;
  times.reserve(reads.size());
  for (const UsersAt& r : reads) times.push_back(r.time);
  for (JournalRecord& record : records) {
    if (!record.user_slot) continue;
    const auto at = read_for_event(record.time, times);
    if (!at) continue;
    // Overwrites any card the record already had.
    record.card_uid = card_of_slot(reads[*at].users, *record.user_slot);
  }
}

}  // namespace velt::registry

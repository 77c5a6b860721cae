// Revoking a lost card: a job that removes one UID from every handle that holds it, each
// handle's status in it, and what carrying it out does to a handle's memory image.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/registry/records.hpp"

namespace velt::registry {

enum class JobState { Pending, Done, NotHeld };
// "pending", "done", "not-held": as JSON and CSV write it.
const char* state_name(JobState state);
// "ожидает", "выполнено", "карты нет": as the window and velt-cli's lines show it.
const char* state_text(JobState state);
std::optional<JobState> state_from_name(const std::string& name);

// One handle's status in a job.
struct JobStatus {
  JobState state = JobState::Pending;
  // Done: when the card was removed (or found gone); otherwise the read that set the status.
  std::string time;
  // Done by a write: the backup of what the write overwrote.
  std::optional<std::string> backup;
  bool operator==(const JobStatus&) const = default;
};

// Whether any used slot of `users` holds `uid` (normalized).
bool holds(const std::vector<UserSlot>& users, const std::string& uid);

// The status after a read of the handle (`current`: none when the handle had none yet, as a
// handle read for the first time since the job was made): a handle that holds the card is
// pending whatever it was before; a pending one that no longer holds it is done (found gone
// at that read); one that never held it does not hold it.
JobStatus status_after_read(const std::optional<JobStatus>& current, bool holds_card,
                            const std::string& read_time);

// A memory image with the card removed: every slot holding `uid` has its card cleared as
// clearing the UID field in the users tab clears it (the slot's PIN, if any, stays). The
// changed slots, in order; none when no slot held it.
struct Revoked {
  Bytes image;
  std::vector<std::size_t> changed_slots;
};
Revoked revoke_in_image(ByteView image, const std::string& uid);

}  // namespace velt::registry

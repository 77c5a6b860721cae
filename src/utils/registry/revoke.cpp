/*
 * Names the revoke job states for files and the screen and decides a handle's status after each
 * read. It also removes a card from a memory image: it finds the slots with handle_read, then
 * edits each one through kvl::edit_card.
 */
#include "utils/registry/revoke.hpp"

#include <algorithm>

#include "utils/kv_l/cards.hpp"

namespace velt::registry {

const char* state_name(JobState state) {
  switch (state) {
    case JobState::Pending:
      return "pending";
    case JobState::Done:
      return "done";
    case JobState::NotHeld:
      return "not-held";
  }
  return "pending";
}

const char* state_text(JobState state) {
  switch (state) {
    case JobState::Pending:
      return "ожидает";
    case JobState::Done:
      return "выполнено";
    case JobState::NotHeld:
      return "карты нет";
  }
  return "ожидает";
}

std::optional<JobState> state_from_name(const std::string& name) {
  for (JobState s : {JobState::Pending, JobState::Done, JobState::NotHeld}) {
    if (name == state_name(s)) return s;
  }
  return std::nullopt;
}

bool holds(const std::vector<UserSlot>& users, const std::string& uid) {
  return std::any_of(users.begin(), users.end(), [&](const UserSlot& u) { return u.uid == uid; });
}

JobStatus status_after_read(const std::optional<JobStatus>& current, bool holds_card,
                            const std::string& read_time) {
  if (holds_card) {
    if (current && current->state == JobState::Pending) return *current;
    return JobStatus{JobState::Pending, read_time, std::nullopt};
  }
  // When the card is not held, a handle with no status or NotHeld stays NotHeld at this read. A
  // Pending one becomes Done at read_time. A Done one keeps its earlier time and backup.
  if (!current || current->state == JobState::NotHeld) {
    return JobStatus{JobState::NotHeld, read_time, std::nullopt};
  }
  if (current->state == JobState::Pending)
    return JobStatus{JobState::Done, read_time, std::nullopt};
  return *current;
}

Revoked revoke_in_image(ByteView image, const std::string& uid) {
  Revoked out{Bytes(image.begin(), image.end()), {}};
  // PIN-only slots have an empty uid and would match an empty uid, so the unchanged copy is
  // returned instead.
  if (uid.empty()) return out;
  // The slots as the registry reads them: a slot whose PIN field does not decode still holds
  // its card.
  for (const UserSlot& u : handle_read(image, {}, {}, {}, {}, std::nullopt).users) {
    // Slots are found in the original image before any edit. Only slots that edit_card reports as
    // changed are listed.
    if (u.uid == uid && kvl::edit_card(out.image, u.slot, true, ""))
      out.changed_slots.push_back(u.slot);
  }
  return out;
}

}  // namespace velt::registry

/*
 * Plans and records the revoking of pending jobs' cards on a handle. plan_jobs applies
 * revoke_in_image to the region once per job, jobs_of_cards picks the jobs to carry out, and after
 * the write finish_jobs records the outcome through a Recorder; cards_text lists the UIDs for
 * messages.
 */
#include "utils/registry/handle_jobs.hpp"

#include <algorithm>

#include "utils/registry/records.hpp"
#include "utils/registry/revoke.hpp"

namespace velt::registry {

JobsPlan plan_jobs(ByteView region, const std::vector<PendingJob>& jobs) {
  JobsPlan plan{Bytes(region.begin(), region.end()), {}};
  for (const PendingJob& job : jobs) {
    // Each job works on the image as earlier jobs left it, so cleared[i] lists only the slots job
    // i changed.
    Revoked revoked = revoke_in_image(plan.wanted, job.uid);
    plan.wanted = std::move(revoked.image);
    plan.cleared.push_back(std::move(revoked.changed_slots));
  }
  return plan;
}

std::vector<PendingJob> jobs_of_cards(const std::vector<PendingJob>& pending,
                                      const std::vector<std::string>& uids) {
  std::vector<PendingJob> out;
  for (const PendingJob& job : pending) {
    if (std::find(uids.begin(), uids.end(), job.uid) != uids.end()) out.push_back(job);
  }
  return out;
}

Status<std::string> finish_jobs(Recorder& recorder, const WrittenHandle& handle,
                                const std::vector<PendingJob>& jobs,
                                const std::optional<std::string>& backup) {
  // The handle as written and read back: what it holds now, with no backup of its own.
  HandleRead written = handle_read(handle.written, handle.port, handle.identification,
                                   handle.device_text, handle.time, std::nullopt);
  // Carries the recorded handle's id with the read, so the result is recorded against that handle.
  written.known_handle = handle.recorded.handle_id;
  recorder.handle_read(written);
  for (const PendingJob& job : jobs) {
    // Kept in the outbox when a shared registry stopped answering since the read.
    if (!recorder.job_done({job.job_id, handle.recorded.handle_id, handle.time, backup})) {
      return fail(std::string("задания выполнены, но не отмечены"));
    }
  }
  return Ok{};
}

std::string cards_text(const std::vector<PendingJob>& jobs) {
  std::string out;
  for (const PendingJob& job : jobs) {
    if (!out.empty()) out += ", ";
    out += job.uid;
  }
  return out;
}

}  // namespace velt::registry

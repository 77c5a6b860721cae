// Carrying out a handle's pending revoke jobs, the part the window and velt-cli share: what the
// handle's 0x0000-0x0FFF becomes with the cards removed, and what the registry records once
// that was written and read back. The exchanges themselves are the region write's
// (utils/kv_l/region).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/registry/recorder.hpp"
#include "utils/registry/storage.hpp"
#include "utils/result.hpp"

namespace velt::registry {

// `region` (as read from the handle) with the card of every job removed, and for each job in
// order the slots it cleared (none when the handle no longer held that card).
struct JobsPlan {
  Bytes wanted;
  std::vector<std::vector<std::size_t>> cleared;
};
JobsPlan plan_jobs(ByteView region, const std::vector<PendingJob>& jobs);

// The jobs among `pending` whose card is one of `uids`, in the order of `pending`.
std::vector<PendingJob> jobs_of_cards(const std::vector<PendingJob>& pending,
                                      const std::vector<std::string>& uids);

// The handle whose read `recorded` is, as it was left by the write: its memory image
// `written`, where, when and with which text record.
struct WrittenHandle {
  const ReadRecorded& recorded;
  ByteView written;
  std::string port;
  std::string identification;
  std::string device_text;
  std::string time;
};

// After the write went through and was read back: records the handle as it now holds
// `handle.written` (the same registered handle), then marks every job done on it at that
// time with `backup`, the backup of what the write overwrote.
Status<std::string> finish_jobs(Recorder& recorder, const WrittenHandle& handle,
                                const std::vector<PendingJob>& jobs,
                                const std::optional<std::string>& backup);

// "04a1b2c3, 11223344"
std::string cards_text(const std::vector<PendingJob>& jobs);

}  // namespace velt::registry

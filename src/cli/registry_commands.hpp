// velt-cli's `registry` commands (the site registry; no device is touched) and `kvl jobs`,
// which carries out the registry's pending revoke jobs on a connected handle.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "cli/handle_memory.hpp"
#include "cli/request.hpp"
#include "cli/run.hpp"
#include "utils/bytes.hpp"
#include "utils/registry/storage.hpp"

namespace velt::cli {

bool is_registry_command(Command command);

// Runs one `registry` command. 0, or 1 when the registry cannot be used or a file fails.
int run_registry(const Request& request, Environment& env);

// What the read before the jobs gave: the handle's 0x0000-0x0FFF, how the registry recorded
// it, its text record and the backup of what the write will overwrite.
struct ReadForJobs {
  Bytes region;
  std::optional<registry::ReadRecorded> recorded;
  std::optional<std::string> device_text;
  std::optional<std::string> backup_file;
};

// Removes the card of every pending revoke job of the handle from `read.region`, writes only
// the blocks that differ (read back and compared), and marks the jobs done with the backup.
void carry_out_jobs(DeviceResult& result, Environment& env, Link& link, std::ostream& trace,
                    const HandleInfo& handle, const ReadForJobs& read);

}  // namespace velt::cli

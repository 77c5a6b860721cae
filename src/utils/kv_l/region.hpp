// Changing the settings block and the user table (0x0000-0x0FFF) of a KV-L by what differs:
// the region read as the dump reads it, only the upload's writes whose bytes differ, and the
// read-back of the whole region.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

#include "utils/kv_l/protocol.hpp"

namespace velt::kvl {

// The settings block and the user table: 0x0000-0x0FFF, 64 blocks as the dump reads them.
inline constexpr std::size_t kRegionSize = kJournalStart;
inline constexpr std::size_t kRegionBlocks = kReadBackBlocks;

// Reads 0x0000-0x0FFF as the dump reads it: every block complete or the read fails. Progress
// counts the blocks of kRegionBlocks.
Result<Bytes, ProtocolFailure> read_region(Link& link, std::ostream& trace,
                                           const Progress& progress = {});

// One write exchange of the upload: the settings block without bytes 8-9 (0x0000, 8 bytes and
// 0x000A, 6 bytes) or one 48-byte block of the user table (0x0010 + 48k).
struct RegionWrite {
  std::size_t address = 0;
  std::size_t length = 0;
  bool operator==(const RegionWrite&) const = default;
};

// The upload's writes whose bytes differ between `current` (the region as read) and `wanted`,
// in address order; a region shorter than 4096 bytes counts as erased past its end.
std::vector<RegionWrite> changed_writes(ByteView current, ByteView wanted);

// Progress of the two passes of a change: writes done of those planned, then blocks read back.
struct RegionProgress {
  Progress writing;
  Progress checking;
};

// Sends `writes` with their bytes from `wanted`, then reads 0x0000-0x0FFF back and compares
// every byte but 8-9 with `wanted`. A port error stops at once: the writes already sent stay
// applied. Values are never traced, only addresses and lengths.
Status<UploadFailure> write_region_changes(Link& link, std::ostream& trace, ByteView wanted,
                                           const std::vector<RegionWrite>& writes,
                                           const RegionProgress& progress = {});

}  // namespace velt::kvl

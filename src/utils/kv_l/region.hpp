// Changing the settings block and the user table (0x0000-0x0FFF) of a KV-L by what differs:
// the region read as the dump reads it, only the upload's writes whose bytes differ, and the
// read-back of the whole region.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "utils/kv_l/protocol.hpp"

namespace velt::kvl {

// The settings block and the user table: 0x0000-0x0FFF, 64 blocks as the dump reads them.
inline constexpr std::size_t kRegionSize = kJournalStart;
inline constexpr std::size_t kRegionBlocks = kReadBackBlocks;

// 0x0000-0x0FFF of a memory image, erased (0xFF) past its end.
Bytes region_of(ByteView image);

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

// How a handle's 0x0000-0x0FFF as read now differs from the one read before (the one the data
// of an upload was read with): the text records (when both are known), the users, the
// settings block (bytes 8-9 and the administrator PIN included).
struct RegionDifference {
  bool text = false;
  // Used user slots (not erased) before and now, and the slots (from 1) whose bytes differ.
  std::size_t users_before = 0;
  std::size_t users_now = 0;
  std::vector<std::size_t> user_slots;
  bool settings = false;
  bool any() const { return text || !user_slots.empty() || settings; }
  bool operator==(const RegionDifference&) const = default;
};

// Regions shorter than 4096 bytes count as erased past their end.
RegionDifference region_difference(ByteView before, ByteView now,
                                   const std::optional<std::string>& text_before = std::nullopt,
                                   const std::optional<std::string>& text_now = std::nullopt);

// The difference in a few words: "другой текст ручки («Склад»), пользователей 3, а не 5,
// настройки"; the differing slots are named when the number of users is the same
// ("пользователи в строках 3, 7"), at most five of them.
std::string difference_text(const RegionDifference& difference,
                            const std::optional<std::string>& text_now = std::nullopt);

}  // namespace velt::kvl

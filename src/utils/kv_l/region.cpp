/*
 * Changes 0x0000-0x0FFF by only the upload's write exchanges whose bytes differ, and describes how
 * two reads of that region differ. The caller reads the region with read_region, plans with
 * changed_writes against the wanted image, then sends the plan with write_region_changes, which
 * ends by reading the whole region back through read_back_and_compare. region_difference and
 * difference_text compare two reads (settings, 16-byte user slots, text records) and put the
 * result in words for the operator. Every comparison treats bytes past a short image's end as
 * erased (0xFF).
 */
#include "utils/kv_l/region.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace velt::kvl {
namespace {

// The user table follows the 16-byte settings block directly.
constexpr std::size_t kUserTableStart = 0x0010;
// (0x1000 - 0x0010) / 48 = 85 user blocks, the same count as kUploadBlocks, so the last block ends
// exactly at 0x1000.
constexpr std::size_t kUserBlock = 48;

// Every write exchange of the upload, in its order.
std::vector<RegionWrite> all_writes() {
  // Bytes 8-9 are left out by splitting the settings block into 0-7 and 10-15, so no write ever
  // covers them. With the 85 user blocks this makes 87 writes in address order.
  std::vector<RegionWrite> writes = {{0x0000, 8}, {0x000A, 6}};
  for (std::size_t at = kUserTableStart; at < kRegionSize; at += kUserBlock) {
    writes.push_back({at, kUserBlock});
  }
  return writes;
}

// Reading past the end as 0xFF lets images of any length be compared byte by byte.
Byte at_or_erased(ByteView bytes, std::size_t at) {
  return at < bytes.size() ? bytes[at] : Byte{0xFF};
}

// Addresses in the region stay below 0x1000, so they print as four upper-case digits, for example
// 0x0A → "000A".
std::string hex4(std::size_t address) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(address));
  return buf;
}

}  // namespace

Bytes region_of(ByteView image) {
  Bytes region(kRegionSize, 0xFF);
  // A longer image is cut at 4096 bytes and a shorter one keeps 0xFF in the rest.
  std::copy_n(image.begin(), std::min(image.size(), kRegionSize), region.begin());
  return region;
}

Result<Bytes, ProtocolFailure> read_region(Link& link, std::ostream& trace,
                                           const Progress& progress) {
  // Block numbers start at 0 and the count is 64, so `blocks` reaches 64 when the whole region is
  // in; progress reports against the same 64.
  return read_memory_blocks(link, trace, 0, kRegionBlocks, [&](std::size_t blocks) {
    if (progress) progress(blocks, kRegionBlocks);
  });
}

std::vector<RegionWrite> changed_writes(ByteView current, ByteView wanted) {
  std::vector<RegionWrite> changed;
  for (const RegionWrite& w : all_writes()) {
    // The first differing byte adds the whole write and stops the scan, so each write appears at
    // most once. Example: a difference only at 0x0012 plans {0x0010, 48}.
    for (std::size_t at = w.address; at < w.address + w.length; ++at) {
      if (at_or_erased(current, at) != at_or_erased(wanted, at)) {
        changed.push_back(w);
        break;
      }
    }
  }
  return changed;
}

Status<UploadFailure> write_region_changes(Link& link, std::ostream& trace, ByteView wanted,
                                           const std::vector<RegionWrite>& writes,
                                           const RegionProgress& progress) {
  std::size_t done = 0;
  for (const RegionWrite& w : writes) {
    // Frame: command, address high byte, address low byte, length, then the bytes. {0x000A, 6}
    // starts 02 00 0A 06, followed by six bytes taken from `wanted`.
    Bytes bytes = {KVL_WRITE_MEMORY, static_cast<Byte>((w.address >> 8) & 0xFF),
                   static_cast<Byte>(w.address & 0xFF), static_cast<Byte>(w.length)};
    for (std::size_t at = w.address; at < w.address + w.length; ++at) {
      bytes.push_back(at_or_erased(wanted, at));
    }
    trace << "Writing " << hex4(w.address) << ": " << w.length << " bytes\n";
    // The reply's content is not examined; only a port error stops the loop, and earlier writes
    // stay on the device.
    auto reply = link.transact(bytes);
    if (!reply) return fail(UploadFailure{port_failure(reply.error())});
    if (progress.writing) progress.writing(++done, writes.size());
  }
  // The read-back checks every byte but 8-9 of the whole region, including blocks not written this
  // time. Its progress counts blocks against kRegionBlocks.
  if (auto compared = read_back_and_compare(link, trace, wanted,
                                            [&](std::size_t blocks) {
                                              if (progress.checking) {
                                                progress.checking(blocks, kRegionBlocks);
                                              }
                                            });
      !compared) {
    // Passes on either a ProtocolFailure from the read or an UploadMismatch listing addresses.
    return compared;
  }
  // Traced only once the read-back has matched.
  trace << "Обновление данных ручки..\n";
  return Ok{};
}

namespace {

// 16-byte entries: (4096 - 16) / 16 = 255 slots.
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kSlotsNamed = 5;

// A slot counts as used when any of its 16 bytes is not 0xFF.
bool slot_used(ByteView region, std::size_t slot) {
  const std::size_t start = kUserTableStart + kEntrySize * slot;
  for (std::size_t at = start; at < start + kEntrySize; ++at) {
    if (at_or_erased(region, at) != 0xFF) return true;
  }
  return false;
}

// Compares the half-open range [from, to).
bool differs(ByteView a, ByteView b, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to; ++at) {
    if (at_or_erased(a, at) != at_or_erased(b, at)) return true;
  }
  return false;
}

}  // namespace

RegionDifference region_difference(ByteView before, ByteView now,
                                   const std::optional<std::string>& text_before,
                                   const std::optional<std::string>& text_now) {
  RegionDifference d;
  // When either text is unknown the texts count as equal.
  d.text = text_before && text_now && *text_before != *text_now;
  // Bytes 0-15 in full, so bytes 8-9 and the PIN count here even though the upload never writes
  // 8-9.
  d.settings = differs(before, now, 0, kUserTableStart);
  const std::size_t slots = (kRegionSize - kUserTableStart) / kEntrySize;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    d.users_before += slot_used(before, slot) ? 1 : 0;
    d.users_now += slot_used(now, slot) ? 1 : 0;
    const std::size_t start = kUserTableStart + kEntrySize * slot;
    // Slots are reported from 1: slot index 0 (address 0x0010) is reported as 1.
    if (differs(before, now, start, start + kEntrySize)) d.user_slots.push_back(slot + 1);
  }
  return d;
}

std::string difference_text(const RegionDifference& d, const std::optional<std::string>& text_now) {
  std::vector<std::string> parts;
  if (d.text) parts.push_back("другой текст ручки («" + text_now.value_or("") + "»)");
  // A change in the number of used slots replaces the slot list, since the count says more than
  // the positions.
  if (d.users_before != d.users_now) {
    parts.push_back("пользователей " + std::to_string(d.users_now) + ", а не " +
                    std::to_string(d.users_before));
  } else if (!d.user_slots.empty()) {
    std::string slots;
    // Example: slots {3, 7, 9, 12, 20, 31, 40} give "пользователи в строках 3, 7, 9, 12, 20 и ещё
    // 2".
    for (std::size_t i = 0; i < d.user_slots.size() && i < kSlotsNamed; ++i) {
      if (i != 0) slots += ", ";
      slots += std::to_string(d.user_slots[i]);
    }
    if (d.user_slots.size() > kSlotsNamed) {
      slots += " и ещё " + std::to_string(d.user_slots.size() - kSlotsNamed);
    }
    parts.push_back(
        (d.user_slots.size() == 1 ? "пользователь в строке " : "пользователи в строках ") + slots);
  }
  if (d.settings) parts.push_back("настройки");
  // Parts are joined by ", "; no difference gives an empty string.
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

}  // namespace velt::kvl

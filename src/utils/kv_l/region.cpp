#include "utils/kv_l/region.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace velt::kvl {
namespace {

constexpr std::size_t kUserTableStart = 0x0010;
constexpr std::size_t kUserBlock = 48;

// Every write exchange of the upload, in its order.
std::vector<RegionWrite> all_writes() {
  std::vector<RegionWrite> writes = {{0x0000, 8}, {0x000A, 6}};
  for (std::size_t at = kUserTableStart; at < kRegionSize; at += kUserBlock) {
    writes.push_back({at, kUserBlock});
  }
  return writes;
}

Byte at_or_erased(ByteView bytes, std::size_t at) {
  return at < bytes.size() ? bytes[at] : Byte{0xFF};
}

std::string hex4(std::size_t address) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(address));
  return buf;
}

}  // namespace

Result<Bytes, ProtocolFailure> read_region(Link& link, std::ostream& trace,
                                           const Progress& progress) {
  Bytes region;
  region.reserve(kRegionSize);
  for (std::size_t block = 0; block < kRegionBlocks; ++block) {
    auto read = read_memory_block(link, trace, block * kDumpBlock);
    if (!read) return fail(read.error());
    region.insert(region.end(), read->begin(), read->end());
    if (progress) progress(block + 1, kRegionBlocks);
  }
  return region;
}

std::vector<RegionWrite> changed_writes(ByteView current, ByteView wanted) {
  std::vector<RegionWrite> changed;
  for (const RegionWrite& w : all_writes()) {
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
    Bytes bytes = {KVL_WRITE_MEMORY, static_cast<Byte>((w.address >> 8) & 0xFF),
                   static_cast<Byte>(w.address & 0xFF), static_cast<Byte>(w.length)};
    for (std::size_t at = w.address; at < w.address + w.length; ++at) {
      bytes.push_back(at_or_erased(wanted, at));
    }
    trace << "Writing " << hex4(w.address) << ": " << w.length << " bytes\n";
    auto reply = link.transact(bytes);
    if (!reply) return fail(UploadFailure{ProtocolFailure{reply.error().message}});
    if (progress.writing) progress.writing(++done, writes.size());
  }
  std::size_t checked = 0;
  if (auto compared = read_back_and_compare(link, trace, wanted,
                                            [&] {
                                              if (progress.checking) {
                                                progress.checking(++checked, kRegionBlocks);
                                              }
                                            });
      !compared) {
    return compared;
  }
  trace << "Обновление данных ручки..\n";
  return Ok{};
}

}  // namespace velt::kvl

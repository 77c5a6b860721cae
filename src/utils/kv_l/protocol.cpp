#include "utils/kv_l/protocol.hpp"

#include "utils/port_error.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "utils/utf8.hpp"

namespace velt::kvl {
namespace {

constexpr std::size_t kDumpBlocks = kMemorySize / kDumpBlock;  // 512
constexpr std::size_t kUploadImageSize = 4096;
constexpr std::size_t kUserTableStart = 0x0010;
constexpr std::size_t kUploadBlock = 48;
constexpr std::size_t kTextSize = 64;
constexpr Byte kProbeLength = 0x10;

Bytes request(Byte command, std::size_t address, Byte length) {
  return Bytes{command, static_cast<Byte>((address >> 8) & 0xFF), static_cast<Byte>(address & 0xFF),
               length};
}

// PIN digits live at offsets 10..15 of the settings block and of every user entry.
bool is_pin_byte(std::size_t address) {
  return address < kJournalStart && address % 16 >= 10 && address % 16 <= 15;
}

// [0, 1A, **, ...]: the bytes stored from `address` on, PIN bytes hidden.
std::string masked_hex_list(std::size_t address, ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    if (is_pin_byte(address + i)) {
      out += "**";
    } else {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%X", bytes[i]);
      out += buf;
    }
  }
  out += "]";
  return out;
}

std::string hex_address(const char* format, std::size_t address) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(address));
  return buf;
}

}  // namespace

ProtocolFailure port_failure(const TransportError& error) {
  switch (error.fault) {
    case LineFault::OverlongReply:
      return {FailureReason::OverlongReply, error.message};
    case LineFault::NeverQuiet:
      return {FailureReason::LineNotQuiet, error.message};
    case LineFault::Port:
      break;
  }
  return {FailureReason::PortError, error.message};
}

std::string failure_text(const ProtocolFailure& failure) {
  auto filled = [&](std::string text) {
    const std::string address = hex_address("%04X", failure.address.value_or(0));
    if (const auto at = text.find("{address}"); at != std::string::npos) {
      text.replace(at, 9, address);
    }
    if (const auto at = text.find("{got}"); at != std::string::npos) {
      text.replace(at, 5, std::to_string(failure.got));
    }
    return text;
  };
  switch (failure.reason) {
    case FailureReason::NoReply:
      return kProgrammingModeText;
    case FailureReason::ShortReply:
      return filled(kShortReplyText);
    case FailureReason::PortError:
      return port_error_text(TransportError{failure.message});
    case FailureReason::OverlongReply:
      return kOverlongReplyText;
    case FailureReason::StrayBytes:
      return filled(kStrayBytesText);
    case FailureReason::LineNotQuiet:
      return kLineNotQuietText;
  }
  return kProgrammingModeText;
}

namespace {

void report(const Progress& progress, std::size_t done, std::size_t total) {
  if (progress) progress(done, total);
}

// Bytes 8 and 9 of the settings block: read, never written.
bool is_device_owned(std::size_t address) {
  return address == 8 || address == 9;
}

// "0010-001F, 0025": the addresses as 4-digit hexadecimal, runs joined into ranges.
std::string address_ranges(const std::vector<std::size_t>& addresses) {
  std::string out;
  for (std::size_t i = 0; i < addresses.size();) {
    std::size_t j = i;
    while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += hex_address("%04X", addresses[i]);
    if (j > i) {
      out += '-';
      out += hex_address("%04X", addresses[j]);
    }
    i = j + 1;
  }
  return out;
}

// A block as read. `sound`: no reply to it was over-long, and the missing tail of every
// short reply it retried was dropped, to the byte, before the retry went out; `tails`: those
// dropped bytes.
struct ReadBlock {
  Bytes data;
  bool sound = true;
  std::size_t tails = 0;
};

// One 64-byte block of memory, asked again while the reply is incomplete (at most
// kDumpRetries times).
Result<ReadBlock, ProtocolFailure> read_block(Link& link, std::ostream& trace,
                                              std::size_t address) {
  const Bytes read = request(KVL_READ_MEMORY, address, static_cast<Byte>(kDumpBlock));
  auto reply = link.transact(read, kDumpBlock);
  if (!reply) return fail(port_failure(reply.error()));
  ReadBlock block;
  for (std::size_t retry = 0; reply.value().size() != kDumpBlock && retry < kDumpRetries; ++retry) {
    trace << "Retrying " << hex_address("%04X", address) << ": prev got " << reply.value().size()
          << " bytes\n";
    // The link lets the line fall quiet and drops the rest of the short reply first. If the
    // rest is not all there by then, it may still come and shift the retried reply.
    const std::size_t outstanding =
        reply.value().size() < kDumpBlock ? kDumpBlock - reply.value().size() : 0;
    const std::size_t dropped_before = link.dropped_bytes();
    reply = link.transact(read, kDumpBlock);
    if (!reply) return fail(port_failure(reply.error()));
    const std::size_t dropped = link.dropped_bytes() - dropped_before;
    block.sound = block.sound && outstanding > 0 && dropped == outstanding;
    block.tails += dropped;
  }
  // A block that is still incomplete fails the pass: accepting it would shift every later
  // byte of the image, and an upload of that image would write garbage over the users.
  if (reply.value().size() != kDumpBlock) {
    const std::size_t got = reply.value().size();
    return fail(ProtocolFailure{got == 0 ? FailureReason::NoReply : FailureReason::ShortReply,
                                "no complete reply at " + hex_address("%04X", address) + " (got " +
                                    std::to_string(got) + " bytes)",
                                address, got});
  }
  block.data = std::move(reply.value());
  return block;
}

// The journal is written front to back: the first erased block ends it.
bool ends_journal(std::size_t address, ByteView data) {
  return address >= kJournalStart &&
         std::all_of(data.begin(), data.end(), [](Byte b) { return b == 0xFF; });
}

// Blocks read in one run and kept only together.
constexpr std::size_t kLongestRun = 64;
// Runs read again in a row before the read gives up: enough for noise that hits one reply in a
// few, or a loaded system that delivers replies late, to let single blocks through.
constexpr std::size_t kRunRetries = 12;

// Whether the run `blocks`, starting at block number `start`, reads as it did once more:
// its first block that is not one byte repeated is asked again, and must come back the
// same with nothing dropped. A byte pushed out of the run's last reply that the port still
// holds back reaches the line before this reply (a device answers in turn), so it shifts
// this block, which then differs. A run of repeated bytes only cannot be shifted into
// anything else.
Result<bool, ProtocolFailure> reads_again_the_same(Link& link, std::size_t start,
                                                   const std::vector<Bytes>& blocks) {
  const auto varied = std::find_if(blocks.begin(), blocks.end(), [](const Bytes& b) {
    return std::adjacent_find(b.begin(), b.end(), std::not_equal_to<>()) != b.end();
  });
  if (varied == blocks.end()) return true;
  const std::size_t address =
      (start + static_cast<std::size_t>(varied - blocks.begin())) * kDumpBlock;
  const std::size_t dropped_before = link.dropped_bytes();
  auto reply =
      link.transact(request(KVL_READ_MEMORY, address, static_cast<Byte>(kDumpBlock)), kDumpBlock);
  if (!reply) return fail(port_failure(reply.error()));
  return reply.value() == *varied && link.dropped_bytes() == dropped_before;
}

// Whether the erased block at `address` that would end the journal reads erased once more,
// with nothing dropped: a flash part may answer a read it failed with 0xFF bytes, and a dump
// that stopped there would leave the rest of the journal out of the image.
Result<bool, ProtocolFailure> erased_again(Link& link, std::size_t address) {
  const std::size_t dropped_before = link.dropped_bytes();
  auto reply =
      link.transact(request(KVL_READ_MEMORY, address, static_cast<Byte>(kDumpBlock)), kDumpBlock);
  if (!reply) return fail(port_failure(reply.error()));
  return reply.value().size() == kDumpBlock && ends_journal(address, reply.value()) &&
         link.dropped_bytes() == dropped_before;
}

// Reads the blocks `first` .. `first + count - 1` (block numbers) in runs, and with
// `stop_at_journal_end` stops before the first erased journal block. Returns the bytes read.
//
// A stray byte on the line just before or inside a reply shifts that block, and the tail it
// pushes out shifts the blocks after it; nothing in a block tells. But every such byte is one
// the link receives beyond the replies it hands out, and drops: before a request, beyond a
// reply, or while it waits for a quiet line. So a run of blocks is kept only when
// - no reply in it was over-long, and the link dropped no byte from the run's first request
//   until the line has been quiet after its last reply, other than the exact tails of the
//   short replies it retried, and
// - one of its blocks reads the same once more after that (a byte the port delivers later than
//   the quiet wait would shift it).
// Otherwise the run is read again, shorter (down to single blocks) so that sparse noise still
// lets the read through; runs grow again after clean ones. A block's trace line is written
// only when its run is kept, so no byte of a shifted block reaches the trace.
Result<Bytes, ProtocolFailure> read_blocks(Link& link, std::ostream& trace, std::size_t first,
                                           std::size_t count, bool stop_at_journal_end,
                                           const std::function<void(std::size_t)>& kept) {
  Bytes out;
  out.reserve(count * kDumpBlock);
  const std::size_t end = first + count;
  std::size_t block = first;  // the next block to read
  std::size_t run = kLongestRun;
  std::size_t failed_runs = 0;  // in a row
  while (block < end) {
    const std::size_t length = std::min(run, end - block);
    const std::size_t dropped_before = link.dropped_bytes();
    std::vector<Bytes> blocks;
    bool stopped = false;  // the last block is the erased one that ends the journal
    bool clean = true;
    std::size_t tails = 0;
    for (std::size_t i = 0; i < length && !stopped; ++i) {
      const std::size_t address = (block + i) * kDumpBlock;
      auto read = read_block(link, trace, address);
      if (!read) return fail(read.error());
      clean = clean && read->sound;
      tails += read->tails;
      blocks.push_back(std::move(read->data));
      stopped = stop_at_journal_end && ends_journal(address, blocks.back());
    }
    auto quiet = link.await_quiet();
    if (!quiet) return fail(port_failure(quiet.error()));
    clean = clean && link.dropped_bytes() - dropped_before == tails;
    if (clean) {
      auto same = reads_again_the_same(link, block, blocks);
      if (!same) return fail(same.error());
      clean = same.value();
    }
    // The block that ends the journal is read once more; the dump stops only when it reads
    // erased again.
    bool erased_once = false;
    if (clean && stopped) {
      const std::size_t last = (block + blocks.size() - 1) * kDumpBlock;
      auto again = erased_again(link, last);
      if (!again) return fail(again.error());
      erased_once = !again.value();
      clean = again.value();
    }

    if (!clean) {
      trace << "Reading " << hex_address("%04X", block * kDumpBlock) << "-"
            << hex_address("%04X", (block + blocks.size()) * kDumpBlock - 1) << " again: "
            << (erased_once ? "its last block read erased, then not"
                            : "bytes came that may have shifted its blocks")
            << "\n";
      if (++failed_runs > kRunRetries) {
        return fail(
            ProtocolFailure{FailureReason::StrayBytes,
                            "stray bytes kept coming at " + hex_address("%04X", block * kDumpBlock),
                            block * kDumpBlock});
      }
      run = std::max<std::size_t>(1, run / 8);
      continue;
    }
    failed_runs = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::size_t address = (block + i) * kDumpBlock;
      trace << hex_address("%04X", address) << ": " << masked_hex_list(address, blocks[i]) << "\n";
      if (stopped && i + 1 == blocks.size()) break;
      out.insert(out.end(), blocks[i].begin(), blocks[i].end());
      if (kept) kept(block + i + 1);
    }
    if (stopped) break;
    block += blocks.size();
    run = std::min(kLongestRun, run * 2);
  }
  return out;
}

}  // namespace

Result<Bytes, ProtocolFailure> read_memory_blocks(Link& link, std::ostream& trace,
                                                  std::size_t first, std::size_t count,
                                                  const std::function<void(std::size_t)>& kept) {
  return read_blocks(link, trace, first, count, false, kept);
}

Status<UploadFailure> read_back_and_compare(Link& link, std::ostream& trace, ByteView written,
                                            const std::function<void(std::size_t)>& kept) {
  auto back = read_blocks(link, trace, 0, kReadBackBlocks, false, kept);
  if (!back) return fail(UploadFailure{back.error()});
  std::vector<std::size_t> differing;
  for (std::size_t at = 0; at < kUploadImageSize; ++at) {
    if (is_device_owned(at)) continue;
    const Byte expected = at < written.size() ? written[at] : Byte{0xFF};
    if (back.value()[at] != expected) differing.push_back(at);
  }
  if (!differing.empty()) {
    trace << "Read back after upload differs at " << address_ranges(differing) << "\n";
    return fail(UploadFailure{UploadMismatch{std::move(differing)}});
  }
  return Ok{};
}

Result<Bytes, ProtocolFailure> dump_memory(Link& link, std::ostream& trace,
                                           const Progress& progress) {
  auto buffer = read_blocks(link, trace, 0, kDumpBlocks, true,
                            [&](std::size_t done) { report(progress, done, kDumpBlocks); });
  if (!buffer) return buffer;
  if (buffer->size() < kMemorySize) {
    report(progress, kDumpBlocks, kDumpBlocks);
    return buffer;
  }

  char first[4];
  std::snprintf(first, sizeof first, "%X", buffer->front());
  trace << "len:" << buffer->size() << "\n" << first << "\n";
  return buffer;
}

Status<UploadFailure> upload_memory(Link& link, std::ostream& trace, ByteView image,
                                    const Progress& progress) {
  // The settings block and the user table; a short image is padded as erased memory.
  Bytes data(image.begin(), image.begin() + std::min(image.size(), kUploadImageSize));
  data.resize(kUploadImageSize, 0xFF);

  std::size_t done = 0;
  auto write = [&](std::size_t address, std::size_t length) -> Status<UploadFailure> {
    Bytes bytes = request(KVL_WRITE_MEMORY, address, static_cast<Byte>(length));
    bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(address),
                 data.begin() + static_cast<std::ptrdiff_t>(address + length));
    auto reply = link.transact(bytes);
    if (!reply) return fail(port_failure(reply.error()));
    report(progress, ++done, kUploadExchanges);
    return Ok{};
  };

  // The probe: a device outside its programming mode does not answer.
  auto probe = link.transact(request(KVL_READ_MEMORY, 0x0000, kProbeLength), kProbeLength);
  if (!probe) return fail(port_failure(probe.error()));
  if (probe.value().empty()) {
    return fail(ProtocolFailure{FailureReason::NoReply, "no reply to the upload probe"});
  }
  report(progress, ++done, kUploadExchanges);

  // Bytes 8 and 9 of the settings block belong to the device and are never written.
  if (auto s = write(0x0000, 8); !s) return s;
  if (auto s = write(0x000A, 6); !s) return s;

  for (std::size_t k = 0; k < kUploadBlocks; ++k) {
    const std::size_t address = kUserTableStart + kUploadBlock * k;
    trace << hex_address("%4X", address) << ": "
          << masked_hex_list(address, ByteView(data).subspan(address, kUploadBlock)) << "\n";
    if (auto s = write(address, kUploadBlock); !s) return s;
  }

  // What the device now holds, read as the dump reads it, against what was written.
  const std::size_t written_exchanges = done;
  if (auto s = read_back_and_compare(link, trace, data,
                                     [&](std::size_t blocks) {
                                       report(progress, written_exchanges + blocks,
                                              kUploadExchanges);
                                     });
      !s) {
    return s;
  }

  trace << "Обновление данных ручки..\n";
  return Ok{};
}

Bytes full_memory_image(ByteView dump) {
  Bytes image(dump.begin(),
              dump.begin() + static_cast<std::ptrdiff_t>(std::min(dump.size(), kMemorySize)));
  image.resize(kMemorySize, 0xFF);
  return image;
}

Status<ProtocolFailure> send_text(Link& link, std::ostream& trace,
                                  const std::optional<std::string>& text) {
  Bytes bytes = request(KVL_WRITE_TEXT, 0x0000, static_cast<Byte>(kTextSize));
  if (text) {
    // Cut at the last whole character: a name never ends in half a letter.
    const std::size_t n = whole_characters_within(*text, kTextSize);
    bytes.insert(bytes.end(), text->begin(), text->begin() + static_cast<std::ptrdiff_t>(n));
  }
  bytes.resize(4 + kTextSize, 0xFF);
  trace << "setting text: " << decimal_list(bytes) << "\n";
  auto reply = link.transact(bytes);
  if (!reply) return fail(port_failure(reply.error()));
  return Ok{};
}

void write_text(Link& link, std::ostream& trace, const std::optional<std::string>& text) {
  (void)send_text(link, trace, text);
}

}  // namespace velt::kvl

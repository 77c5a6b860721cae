#include "utils/kv_l/protocol.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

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

ProtocolFailure port_failure(const TransportError& error) {
  return {error.message};
}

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
    if (j > i) out += "-" + hex_address("%04X", addresses[j]);
    i = j + 1;
  }
  return out;
}

// One 64-byte block of memory, asked again while the reply is incomplete (at most
// kDumpRetries times); the accepted block is traced with its PIN bytes hidden.
Result<Bytes, ProtocolFailure> read_block(Link& link, std::ostream& trace, std::size_t address) {
  const Bytes read = request(KVL_READ_MEMORY, address, static_cast<Byte>(kDumpBlock));
  auto reply = link.transact(read, kDumpBlock);
  if (!reply) return fail(port_failure(reply.error()));
  for (std::size_t retry = 0; reply.value().size() != kDumpBlock && retry < kDumpRetries; ++retry) {
    trace << "Retrying " << hex_address("%04X", address) << ": prev got " << reply.value().size()
          << " bytes\n";
    // The link lets the line fall quiet and drops the rest of the short reply first.
    reply = link.transact(read, kDumpBlock);
    if (!reply) return fail(port_failure(reply.error()));
  }
  // A block that is still incomplete fails the pass: accepting it would shift every later
  // byte of the image, and an upload of that image would write garbage over the users.
  if (reply.value().size() != kDumpBlock) {
    return fail(ProtocolFailure{"no complete reply at " + hex_address("%04X", address) + " (got " +
                                std::to_string(reply.value().size()) + " bytes)"});
  }
  trace << hex_address("%04X", address) << ": " << masked_hex_list(address, reply.value()) << "\n";
  return std::move(reply.value());
}

}  // namespace

Result<Bytes, ProtocolFailure> read_memory_block(Link& link, std::ostream& trace,
                                                 std::size_t address) {
  return read_block(link, trace, address);
}

Status<UploadFailure> read_back_and_compare(Link& link, std::ostream& trace, ByteView written,
                                            const std::function<void()>& block_done) {
  std::vector<std::size_t> differing;
  for (std::size_t block = 0; block < kReadBackBlocks; ++block) {
    const std::size_t address = block * kDumpBlock;
    auto read = read_block(link, trace, address);
    if (!read) return fail(UploadFailure{read.error()});
    for (std::size_t i = 0; i < kDumpBlock; ++i) {
      const std::size_t at = address + i;
      if (is_device_owned(at)) continue;
      const Byte expected = at < written.size() ? written[at] : Byte{0xFF};
      if (read.value()[i] != expected) differing.push_back(at);
    }
    if (block_done) block_done();
  }
  if (!differing.empty()) {
    trace << "Read back after upload differs at " << address_ranges(differing) << "\n";
    return fail(UploadFailure{UploadMismatch{std::move(differing)}});
  }
  return Ok{};
}

Result<Bytes, ProtocolFailure> dump_memory(Link& link, std::ostream& trace,
                                           const Progress& progress) {
  Bytes buffer;
  buffer.reserve(kMemorySize);
  for (std::size_t block = 0; block < kDumpBlocks; ++block) {
    const std::size_t address = block * kDumpBlock;
    auto read = read_block(link, trace, address);
    if (!read) return fail(read.error());
    const Bytes& data = read.value();

    // The journal is written front to back: the first erased block ends it.
    if (address >= kJournalStart &&
        std::all_of(data.begin(), data.end(), [](Byte b) { return b == 0xFF; })) {
      report(progress, kDumpBlocks, kDumpBlocks);
      return buffer;
    }
    buffer.insert(buffer.end(), data.begin(), data.end());
    report(progress, block + 1, kDumpBlocks);
  }

  char first[4];
  std::snprintf(first, sizeof first, "%X", buffer.front());
  trace << "len:" << buffer.size() << "\n" << first << "\n";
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
    if (!reply) return fail(UploadFailure{port_failure(reply.error())});
    report(progress, ++done, kUploadExchanges);
    return Ok{};
  };

  // The probe: a device outside its programming mode does not answer.
  auto probe = link.transact(request(KVL_READ_MEMORY, 0x0000, kProbeLength), kProbeLength);
  if (!probe) return fail(UploadFailure{port_failure(probe.error())});
  if (probe.value().empty()) {
    return fail(UploadFailure{ProtocolFailure{"no reply to the upload probe"}});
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
  if (auto s = read_back_and_compare(link, trace, data,
                                     [&] { report(progress, ++done, kUploadExchanges); });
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
    const std::size_t n = std::min(text->size(), kTextSize);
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

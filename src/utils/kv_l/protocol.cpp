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

}  // namespace

Result<Bytes, ProtocolFailure> dump_memory(Link& link, std::ostream& trace,
                                           const Progress& progress) {
  Bytes buffer;
  buffer.reserve(kMemorySize);
  for (std::size_t block = 0; block < kDumpBlocks; ++block) {
    const std::size_t address = block * kDumpBlock;
    const Bytes read = request(KVL_READ_MEMORY, address, static_cast<Byte>(kDumpBlock));

    auto reply = link.transact(read);
    if (!reply) return fail(port_failure(reply.error()));
    for (std::size_t retry = 0; reply.value().size() != kDumpBlock && retry < kDumpRetries;
         ++retry) {
      trace << "Retrying " << hex_address("%04X", address) << ": prev got " << reply.value().size()
            << " bytes\n";
      reply = link.transact(read);
      if (!reply) return fail(port_failure(reply.error()));
    }
    // A block that is still incomplete fails the pass: accepting it would shift every later
    // byte of the image, and an upload of that image would write garbage over the users.
    if (reply.value().size() != kDumpBlock) {
      return fail(ProtocolFailure{"no complete reply at " + hex_address("%04X", address) +
                                  " (got " + std::to_string(reply.value().size()) + " bytes)"});
    }
    const Bytes& data = reply.value();
    trace << hex_address("%04X", address) << ": " << masked_hex_list(address, data) << "\n";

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

Status<ProtocolFailure> upload_memory(Link& link, std::ostream& trace, ByteView image,
                                      const Progress& progress) {
  // The settings block and the user table; a short image is padded as erased memory.
  Bytes data(image.begin(), image.begin() + std::min(image.size(), kUploadImageSize));
  data.resize(kUploadImageSize, 0xFF);

  std::size_t done = 0;
  auto send = [&](const Bytes& bytes) -> Status<ProtocolFailure> {
    auto reply = link.transact(bytes);
    if (!reply) return fail(port_failure(reply.error()));
    report(progress, ++done, kUploadExchanges);
    return Ok{};
  };
  auto write = [&](std::size_t address, std::size_t length) {
    Bytes bytes = request(KVL_WRITE_MEMORY, address, static_cast<Byte>(length));
    bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(address),
                 data.begin() + static_cast<std::ptrdiff_t>(address + length));
    return send(bytes);
  };

  // The probe: a device outside its programming mode does not answer.
  auto probe = link.transact(request(KVL_READ_MEMORY, 0x0000, 0x10));
  if (!probe) return fail(port_failure(probe.error()));
  if (probe.value().empty()) return fail(ProtocolFailure{"no reply to the upload probe"});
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

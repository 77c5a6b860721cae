/*
 * Keeps automatic backups of handle memory in a folder: each image is hashed with a built-in
 * SHA-256, named from device text, port and time, recorded in an index, and pruned per handle and
 * by total size. store_backup makes its whole decision inside Index::update, so an image file is
 * written before its entry is kept, pruned files are deleted only after the index no longer names
 * them, and a file written for a change that was not kept is removed again. JsonIndex keeps the
 * entries as a JSON file beside the images, written atomically and owner-only. load_backups and
 * read_backup check the files against that index on the way back.
 */
#include "utils/backups.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "utils/clock.hpp"
#include "utils/files.hpp"
#include "utils/port_name.hpp"

namespace velt::backups {
namespace {

using Json = nlohmann::ordered_json;

// --- SHA-256 ------------------------------------------------------------------------------------

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates right by n; every caller passes a constant between 2 and 25, so both shifts stay below
// 32.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Folds one 64-byte block into the eight-word state h. The 16 message words are read, expanded to
// 64, and mixed over 64 rounds into working copies that are then added back into h. At least 64
// bytes must be readable at block.
void compress(std::array<std::uint32_t, 8>& h, const Byte* block) {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Big-endian: the bytes 01 02 03 04 give the word 0x01020304.
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  // Each further word is built from four earlier ones, so the words must be filled in increasing
  // order.
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = k + s1 + ch + kRound[i] + w[i];
    const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + maj;
    // Each working variable takes the previous one's value. The order runs from the last down so
    // every line still reads the old value of the one before it.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The sums wrap modulo 2^32 through uint32_t arithmetic.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

// --- Helpers
// --------------------------------------------------------------------------------------

std::string port_part(const std::string& port) {
  // The port's last path part: /dev/ttyUSB0 gives ttyUSB0 and COM3 stays COM3. When that part is
  // empty, the whole port text is used.
  std::string name = path_to_utf8(path_from_utf8(port).filename());
  return name.empty() ? port : name;
}

// Entries are oldest first, so an entry is its handle's newest when no later entry has an equal
// handle. Ports compare by their canonical names through handle_of.
bool is_newest_of_its_handle(const std::vector<Entry>& entries, std::size_t at) {
  const Handle handle = handle_of(entries[at]);
  for (std::size_t i = at + 1; i < entries.size(); ++i) {
    if (handle_of(entries[i]) == handle) return false;
  }
  return true;
}

std::filesystem::path folder_path(const std::string& folder) {
  return path_from_utf8(folder);
}

std::string index_path(const std::string& folder) {
  return path_to_utf8(folder_path(folder) / path_from_utf8(kIndexFileName));
}

// The index as stored, or an empty one when there is none yet.
Result<std::vector<Entry>, std::string> read_index(const std::string& folder) {
  const std::string path = index_path(folder);
  std::error_code error;
  // A missing index is an empty list, not an error; only a failed existence check is reported.
  if (!std::filesystem::exists(path_from_utf8(path), error)) {
    if (error) return fail(error.message());
    return std::vector<Entry>{};
  }
  auto text = read_file(path, kMaxIndexBytes);
  if (!text) return fail(text.error());
  return parse_index(std::string(text->begin(), text->end()));
}

// Only a regular file counts; a failed check counts as absent.
bool present(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path_from_utf8(path), error);
}

}  // namespace

// Canonicalising the port lets == on two handles match however each port was spelled.
Handle handle_of(const Entry& entry) {
  return Handle{entry.device_text, canonical_port_name(entry.port)};
}

bool same_handle(const Handle& a, const Handle& b) {
  return a.device_text == b.device_text && same_port(a.port, b.port);
}

// Hashes all whole 64-byte blocks straight from the input, then one or two padded tail blocks. For
// 100 bytes: whole is 64, rest is 36, and 36+1+8=45 fits one tail block. For 60 bytes: 60+1+8=69
// needs two. Empty input gives one tail block holding only the mark and a zero length.
std::string sha256_hex(ByteView bytes) {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::size_t whole = bytes.size() / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) compress(h, bytes.data() + at);
  // The last bytes, the 0x80 mark, zeros and the length in bits, in one or two blocks.
  std::array<Byte, 128> tail{};
  const std::size_t rest = bytes.size() - whole;
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end(), tail.begin());
  // rest is below 64, so the mark always lands inside the 128-byte tail.
  tail[rest] = 0x80;
  const std::size_t tail_size = rest + 1 + 8 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // The bit length goes big-endian into the last 8 bytes of the one or two tail blocks used.
  for (std::size_t i = 0; i < 8; ++i) {
    tail[tail_size - 1 - i] = static_cast<Byte>(bits >> (8 * i));
  }
  for (std::size_t at = 0; at < tail_size; at += 64) compress(h, tail.data() + at);

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Eight hex digits per word, highest nibble first: 64 characters in all.
  for (std::uint32_t word : h) {
    for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(word >> shift) & 0xF];
  }
  return out;
}

std::string file_name(const std::string& device_text, const std::string& port,
                      const std::tm& time) {
  // safe_file_name is applied to the whole name, so the device text is made acceptable as well as
  // the port part.
  return safe_file_name(device_text + "_" + port_part(port) + "_" +
                        format_time(time, kFileTimePattern) + ".bin");
}

std::string free_file_name(const std::string& name, const std::vector<Entry>& entries,
                           const std::function<bool(const std::string&)>& taken) {
  // Names are compared after folded_file_name, both against every entry's file and against the
  // candidate, so two names that fold alike collide. taken sees the unfolded candidate.
  const std::string folded_name = folded_file_name(name);
  auto used = [&](const std::string& candidate) {
    const std::string folded = folded_file_name(candidate);
    for (const Entry& e : entries) {
      if (folded_file_name(e.file) == folded) return true;
    }
    return taken && taken(candidate);
  };
  if (!used(name)) return name;
  // The last dot splits the name: x.tar.gz gives stem x.tar and extension .gz. A name with no dot
  // gets its number at the end.
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // Numbering starts at 2: if a.bin is used, a_2.bin is tried, then a_3.bin, until one is free.
  for (std::size_t n = 2;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    if (!used(candidate)) return candidate;
  }
}

nlohmann::ordered_json entry_json(const Entry& e) {
  // ordered_json keeps insertion order, so the keys appear in the file in this order; the hash
  // goes under "sha256".
  Json j = Json::object();
  j["file"] = e.file;
  j["device_text"] = e.device_text;
  j["identification"] = e.identification;
  j["port"] = e.port;
  j["time"] = e.time;
  j["size"] = e.size;
  j["sha256"] = e.hash;
  return j;
}

std::string index_text(const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const Entry& e : entries) list.push_back(entry_json(e));
  Json index = Json::object();
  index["backups"] = std::move(list);
  // Two-space indent, with invalid UTF-8 replaced rather than thrown on, plus a trailing newline.
  return index.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<std::vector<Entry>, std::string> parse_index(const std::string& text) {
  // Parsing without exceptions: malformed text comes back as a discarded value.
  const Json index = Json::parse(text, nullptr, false);
  if (index.is_discarded() || !index.is_object()) return fail(std::string("not a backup index"));
  const auto list = index.find("backups");
  if (list == index.end() || !list->is_array()) return fail(std::string("not a backup index"));
  std::vector<Entry> entries;
  for (const Json& j : *list) {
    auto text_of = [&j](const char* key) -> std::optional<std::string> {
      const auto it = j.find(key);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // One bad entry fails the whole index rather than being skipped.
    if (!j.is_object()) return fail(std::string("damaged backup index"));
    const auto file = text_of("file");
    const auto device_text = text_of("device_text");
    const auto identification = text_of("identification");
    const auto port = text_of("port");
    const auto time = text_of("time");
    const auto hash = text_of("sha256");
    const auto size = j.find("size");
    if (!file || !device_text || !identification || !port || !time || !hash || size == j.end() ||
        !size->is_number_unsigned()) {
      return fail(std::string("damaged backup index"));
    }
    // Only a plain name inside the folder: an index never points elsewhere.
    if (file->empty() || safe_file_name(*file) != *file || *file == "." || *file == "..") {
      return fail(std::string("damaged backup index"));
    }
    entries.push_back(Entry{*file, *device_text, *identification, *port, *time,
                            size->get<std::uintmax_t>(), *hash});
  }
  return entries;
}

bool same_as_newest(const std::vector<Entry>& entries, const Handle& handle,
                    const std::string& hash) {
  const auto newest = newest_of(entries, handle);
  return newest && newest->hash == hash;
}

// First pass walks newest to oldest, counting per handle and marking every entry past the limit. A
// limit of 0 is treated as 1. Example with limit 2 and one handle at positions 0, 1, 3 and 4: 4
// and 3 count 1 and 2, then 1 and 0 exceed and are marked.
std::vector<std::size_t> to_prune(const std::vector<Entry>& entries, std::size_t kept_per_handle,
                                  std::uintmax_t max_total_bytes) {
  std::vector<bool> removed(entries.size(), false);
  // Per handle: count from the newest back.
  std::map<std::pair<std::string, std::string>, std::size_t> seen;
  // The i-- > 0 test lets an unsigned index count down to 0 and stop.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const Handle handle = handle_of(entries[i]);
    const auto key = std::make_pair(handle.device_text, handle.port);
    if (++seen[key] > std::max<std::size_t>(kept_per_handle, 1)) removed[i] = true;
  }
  std::uintmax_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!removed[i]) total += entries[i].size;
  }
  // All together: the oldest first, never the newest of a handle.
  for (std::size_t i = 0; i < entries.size() && total > max_total_bytes; ++i) {
    if (removed[i] || is_newest_of_its_handle(entries, i)) continue;
    removed[i] = true;
    total -= entries[i].size;
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (removed[i]) out.push_back(i);
  }
  return out;
}

std::vector<Entry> newest_first(const std::vector<Entry>& entries,
                                const std::optional<Handle>& handle) {
  std::vector<Entry> out;
  // Walking backwards gives newest first; with no handle, every entry is returned.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!handle || same_handle(handle_of(*it), *handle)) out.push_back(*it);
  }
  return out;
}

std::optional<Entry> newest_of(const std::vector<Entry>& entries, const Handle& handle) {
  // The first match from the back is the newest, since entries are oldest first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (same_handle(handle_of(*it), handle)) return *it;
  }
  return std::nullopt;
}

std::string backup_named_text(const std::string& file) {
  return "Резервная копия памяти ручки: " + file;
}

std::string partly_written_text(const std::optional<std::string>& backup_file) {
  std::string text = "Ручка может быть записана лишь частично.";
  if (backup_file) {
    text += ' ';
    text += backup_named_text(*backup_file);
  }
  return text;
}

std::string backup_failed_text(const std::string& reason) {
  return "Не удалось сохранить резервную копию памяти ручки: " + reason;
}

std::string backup_path(const std::string& folder, const Entry& entry) {
  return path_to_utf8(folder_path(folder) / path_from_utf8(entry.file));
}

// Here an unreadable index is an error, unlike in update, which treats it as empty.
Result<std::vector<Entry>, std::string> JsonIndex::entries() {
  return read_index(folder_);
}

Status<std::string> JsonIndex::update(const Change& change) {
  auto loaded = read_index(folder_);
  // When the index cannot be read, change sees no entries and the rewritten index drops the old
  // ones; their files stay in the folder.
  auto changed = change(loaded ? loaded.value() : std::vector<Entry>{});
  if (!changed) return fail(changed.error());
  // A change that adds and removes nothing writes nothing.
  if (changed->added.empty() && changed->removed.empty()) return Ok{};
  const std::vector<Entry> kept =
      apply_change(loaded ? loaded.value() : std::vector<Entry>{}, changed.value());
  if (auto written =
          write_file_atomically(index_path(folder_), index_text(kept), FileAccess::OwnerOnly);
      !written) {
    return fail(index_path(folder_) + ": " + written.error());
  }
  return Ok{};
}

std::vector<Entry> apply_change(const std::vector<Entry>& entries, const IndexChange& change) {
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    // Removal matches by file name, so every entry naming a removed file goes. Added entries
    // follow in their given order.
    if (std::find(change.removed.begin(), change.removed.end(), e.file) == change.removed.end()) {
      out.push_back(e);
    }
  }
  out.insert(out.end(), change.added.begin(), change.added.end());
  return out;
}

Result<std::vector<Entry>, std::string> load_backups(const std::string& folder, Index& index) {
  // Index errors pass straight through. Entries whose files are missing are left out of the result
  // but stay in the index.
  auto entries = index.entries();
  if (!entries) return entries;
  std::vector<Entry> out;
  for (Entry& e : entries.value()) {
    if (present(backup_path(folder, e))) out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Entry>, std::string> load_backups(const std::string& folder) {
  JsonIndex index(folder);
  return load_backups(folder, index);
}

Result<Stored, std::string> store_backup(const std::string& folder, ByteView image,
                                         const Source& source, const std::tm& time) {
  JsonIndex index(folder);
  return store_backup(folder, index, image, source, time);
}

Result<Stored, std::string> store_backup(const std::string& folder, Index& index, ByteView image,
                                         const Source& source, const std::tm& time) {
  std::error_code error;
  const std::filesystem::path dir = folder_path(folder);
  // Only a folder this call creates is set to owner-only; an existing folder keeps its
  // permissions.
  if (!std::filesystem::is_directory(dir, error)) {
    std::filesystem::create_directories(dir, error);
    if (error) return fail(path_to_utf8(dir) + ": " + error.message());
    // Only the owner may look inside: the images hold PINs.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
  const std::string hash = sha256_hex(image);
  const Handle handle{source.device_text, source.port};
  std::optional<Stored> stored;
  std::vector<std::string> pruned;
  // Decided and written while no other program changes the index.
  auto kept = index.update([&](const std::vector<Entry>& all) -> Result<IndexChange, std::string> {
    // Asked again (another index after the first could not keep the change): the file
    // written for the first goes.
    if (stored && stored->added) std::filesystem::remove(path_from_utf8(stored->path), error);
    stored.reset();
    pruned.clear();
    IndexChange change;
    // Entries whose files are gone go with this change.
    std::vector<Entry> entries;
    for (const Entry& e : all) {
      if (present(backup_path(folder, e))) {
        entries.push_back(e);
      } else {
        change.removed.push_back(e.file);
      }
    }
    // For an identical image no file is written; the result points at the existing newest backup
    // with added false, and only the removals of vanished entries are kept.
    if (same_as_newest(entries, handle, hash)) {
      stored = Stored{backup_path(folder, *newest_of(entries, handle)), false};
      return change;
    }
    Entry entry;
    // Checked against all entries, including those whose files are gone, and against files already
    // on disk, so a new name never reuses either.
    entry.file = free_file_name(
        file_name(source.device_text, source.port, time), all, [&folder](const std::string& name) {
          std::error_code ignored;
          return std::filesystem::exists(folder_path(folder) / path_from_utf8(name), ignored);
        });
    entry.device_text = source.device_text;
    entry.identification = source.identification;
    entry.port = canonical_port_name(source.port);
    entry.time = format_time(time, kTimePattern);
    entry.size = image.size();
    entry.hash = hash;
    const std::string path = backup_path(folder, entry);
    // Written inside the callback, before the index keeps its entry. A failure here returns before
    // stored is set, so nothing is left to remove.
    if (auto written = write_file_atomically(path, image, FileAccess::OwnerOnly); !written) {
      return fail(path + ": " + written.error());
    }
    stored = Stored{path, true};
    // Appended last, the new entry is its handle's newest, so to_prune never picks it.
    entries.push_back(entry);
    for (std::size_t i : to_prune(entries)) {
      change.removed.push_back(entries[i].file);
      pruned.push_back(entries[i].file);
    }
    change.added.push_back(std::move(entry));
    return change;
  });
  if (!kept) {
    // A file no entry names would never be listed nor pruned.
    if (stored && stored->added) std::filesystem::remove(path_from_utf8(stored->path), error);
    return fail(kept.error());
  }
  // Reached when update succeeds without running the callback.
  if (!stored) return fail(std::string("backup index not changed"));
  // Pruned files are deleted only after the index no longer names them.
  for (const std::string& file : pruned) {
    std::filesystem::remove(folder_path(folder) / path_from_utf8(file), error);
  }
  return std::move(stored.value());
}

Result<Bytes, std::string> read_backup(const std::string& folder, const Entry& entry) {
  const std::string path = backup_path(folder, entry);
  auto bytes = read_file(path, kMaxImageBytes);
  if (!bytes) return fail(path + ": " + bytes.error());
  // The size is compared first, so a file of the wrong length fails without hashing. Reads are
  // bounded by kMaxImageBytes.
  if (bytes->size() != entry.size || sha256_hex(bytes.value()) != entry.hash) {
    return fail(path + ": файл изменён после сохранения");
  }
  return std::move(bytes.value());
}

}  // namespace velt::backups

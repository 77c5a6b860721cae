// Automatic backups of handle memory: the file names, the index of the files, the rule that
// identical consecutive images of one handle are kept once, and which backups go when the
// folder grows too large. The rules are pure; `store_backup`, `load_backups` and
// `read_backup` carry them out on a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace velt::backups {

// The bounds of the backup folder: the newest this many per handle ...
inline constexpr std::size_t kKeptPerHandle = 50;
// ... and at most this many bytes of images in all.
inline constexpr std::uintmax_t kMaxTotalBytes = 200ull * 1024 * 1024;

// The folder's name inside the program's data folder, and the index file inside it.
inline constexpr const char* kFolderName = "backups";
inline constexpr const char* kIndexFileName = "index.json";
// The largest index read (a few hundred entries take well under this).
inline constexpr std::uintmax_t kMaxIndexBytes = 4ull * 1024 * 1024;
// The largest image a backup holds: the whole handle memory.
inline constexpr std::uintmax_t kMaxImageBytes = 32768;

// The time of a backup as the index and the lists show it, local time.
inline constexpr const char* kTimePattern = "%Y-%m-%d %H:%M:%S";

// One backup: its file (a name inside the folder) and what it was read from.
struct Entry {
  std::string file;
  std::string device_text;
  std::string identification;
  std::string port;
  std::string time;
  std::uintmax_t size = 0;
  // SHA-256 of the file's bytes, lower-case hex.
  std::string hash;
  bool operator==(const Entry&) const = default;
};

// Which handle a backup belongs to: the device text and the port it answered on. Backups
// recorded under another spelling of the port (/dev/ttyS0 for ttyS0) belong to the same handle.
struct Handle {
  std::string device_text;
  std::string port;
  bool operator==(const Handle&) const = default;
};
// The entry's handle, its port by its canonical name.
Handle handle_of(const Entry& entry);
// The same device text on the same port, however either port is spelled.
bool same_handle(const Handle& a, const Handle& b);

// The SHA-256 of `bytes`, lower-case hex.
std::string sha256_hex(ByteView bytes);

// "<device text>_<port>_<time>.bin" made a name every file system accepts, the port by its
// last path part (/dev/ttyUSB0 gives ttyUSB0), for example Office_COM3_2025-03-21_14-05-09.bin.
std::string file_name(const std::string& device_text, const std::string& port, const std::tm& time);
// `name`, or "<stem>_2<ext>", "<stem>_3<ext>", ... the first that no entry uses and `taken`
// does not report as present.
std::string free_file_name(const std::string& name, const std::vector<Entry>& entries,
                           const std::function<bool(const std::string&)>& taken);

// The index file's text, and back. Entries are kept oldest first.
// One entry as the index records it.
nlohmann::ordered_json entry_json(const Entry& entry);
std::string index_text(const std::vector<Entry>& entries);
Result<std::vector<Entry>, std::string> parse_index(const std::string& text);

// True when the newest backup of `handle` holds exactly the image with this hash: a new one
// would add nothing.
bool same_as_newest(const std::vector<Entry>& entries, const Handle& handle,
                    const std::string& hash);

// The positions (in `entries`, oldest first) of the backups to remove: beyond the newest
// kKeptPerHandle of each handle, then the oldest others while all together exceed
// kMaxTotalBytes. The newest backup of a handle is never among them.
std::vector<std::size_t> to_prune(const std::vector<Entry>& entries,
                                  std::size_t kept_per_handle = kKeptPerHandle,
                                  std::uintmax_t max_total_bytes = kMaxTotalBytes);

// The entries newest first, only those of `handle` when one is given.
std::vector<Entry> newest_first(const std::vector<Entry>& entries,
                                const std::optional<Handle>& handle = std::nullopt);
// The newest backup of `handle`, if any.
std::optional<Entry> newest_of(const std::vector<Entry>& entries, const Handle& handle);

// --- Texts ------------------------------------------------------------------------------------

// "Резервная копия памяти ручки: {file}"
std::string backup_named_text(const std::string& file);
// What follows a failed, interrupted or mismatched write: the handle may be only partly
// written, and the backup of what it held, when there is one.
std::string partly_written_text(const std::optional<std::string>& backup_file);
// "Не удалось сохранить резервную копию памяти ручки: {reason}"
std::string backup_failed_text(const std::string& reason);

// --- The folder -------------------------------------------------------------------------------

// Where the entries are kept: a table of the site registry (src/utils/registry/backup_index),
// or the index file beside the images (JsonIndex) when there is no registry to keep them in.
// An image file is written before its entry is kept and removed only after its entry is gone.
struct IndexChange {
  // Kept after the entries there are, in this order (oldest first).
  std::vector<Entry> added;
  // The files whose entries go.
  std::vector<std::string> removed;
};
class Index {
 public:
  virtual ~Index() = default;
  // The entries, oldest first.
  virtual Result<std::vector<Entry>, std::string> entries() = 0;
  // Hands `change` the entries as they are and keeps what it gives, with no other program
  // changing them in between; nothing is kept when `change` fails.
  using Change = std::function<Result<IndexChange, std::string>(const std::vector<Entry>&)>;
  virtual Status<std::string> update(const Change& change) = 0;
};

// The index file (kIndexFileName) in `folder`. One that cannot be read counts as empty when it
// is changed: it is started anew, and the files it named stay where they are.
class JsonIndex final : public Index {
 public:
  explicit JsonIndex(std::string folder) : folder_(std::move(folder)) {}
  Result<std::vector<Entry>, std::string> entries() override;
  Status<std::string> update(const Change& change) override;

 private:
  std::string folder_;
};

// `entries` with the change applied: the removed ones dropped, the added ones after the rest.
std::vector<Entry> apply_change(const std::vector<Entry>& entries, const IndexChange& change);

// What a backup is made from: the image and where it was read.
struct Source {
  std::string device_text;
  std::string identification;
  std::string port;
};

// The outcome of a store: the backup that now holds the image (new, or the identical newest
// one already kept), and whether a file was written.
struct Stored {
  std::string path;
  bool added = false;
};

// Keeps `image` in `folder` (made when missing), recorded under the port's canonical name: the
// file owner-only, the index updated, then
// the folder pruned. An image identical to the handle's newest backup adds nothing. The
// reason of a failure is the system's text.
Result<Stored, std::string> store_backup(const std::string& folder, Index& index, ByteView image,
                                         const Source& source, const std::tm& time);
// The same with the index file of the folder.
Result<Stored, std::string> store_backup(const std::string& folder, ByteView image,
                                         const Source& source, const std::tm& time);

// The entries of `index` whose files are present in `folder`, oldest first; none when the
// folder or its index does not exist yet.
Result<std::vector<Entry>, std::string> load_backups(const std::string& folder, Index& index);
// The same with the index file of the folder.
Result<std::vector<Entry>, std::string> load_backups(const std::string& folder);

// The full path of a backup's file.
std::string backup_path(const std::string& folder, const Entry& entry);

// The image of a backup, checked against the size and hash the index records.
Result<Bytes, std::string> read_backup(const std::string& folder, const Entry& entry);

}  // namespace velt::backups

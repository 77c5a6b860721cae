// velt-cli's automatic memory backups: `kvl backups`, the backup a restore may name, and every
// memory read from a handle kept as the window keeps it.
#pragma once

#include <ctime>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli/request.hpp"
#include "cli/run.hpp"
#include "utils/backups.hpp"
#include "utils/bytes.hpp"

namespace velt::cli {

// `kvl backups`: newest first, one line (or JSON object) per backup. 0, or 1 when the index
// cannot be read.
int list_backups(const Request& request, Environment& env);

// "2025-03-21 14:05:09  Склад  /dev/ttyUSB0  32768 байт  /home/.../Склад_ttyUSB0_....bin"
std::string backup_line(const std::string& folder, const backups::Entry& entry);

// The backups in `folder` are indexed in the site registry `registry` (see
// registry::backup_index): the index file in the folder when there is none or it cannot be
// opened.

// The file a restore reads: `given` as it stands, or, when nothing is there and it is a bare
// name, the backup of that name in `folder`.
std::string restore_file(const std::string& given, const std::string& folder,
                         registry::Recorder* registry);

// The index's entry of `path` when it is a backup the index holds.
std::optional<backups::Entry> backup_entry_of(const std::string& path, const std::string& folder,
                                              registry::Recorder* registry);

// The image of `path` when it is a backup the index holds (checked against its hash) of just
// the part a restore writes, 0x0000-0x0FFF; none otherwise.
std::optional<Bytes> kept_region_backup(const std::string& path, const std::string& folder,
                                        registry::Recorder* registry);

// Keeps what is read from each handle during a run, and records each read in the site
// registry. A backup that cannot be written is traced and told once on standard error; the run
// goes on.
class DumpKeeper {
 public:
  DumpKeeper(const Request& request, Environment& env, std::ostream& trace);
  bool active() const { return !folder_.empty(); }
  // Whether the handle's text record is wanted: it names the backups and the registry's handle.
  bool wants_text() const { return active() || env_.registry != nullptr; }
  // How the registry recorded the last read kept, when it did.
  const std::optional<registry::ReadRecorded>& recorded() const { return recorded_; }
  // The backup that holds `image` (new or the same image kept before), or none.
  std::optional<std::string> keep(const std::string& port,
                                  const std::optional<std::string>& identification,
                                  const std::optional<std::string>& device_text, ByteView image);

 private:
  std::optional<std::string> store(const std::string& port,
                                   const std::optional<std::string>& identification,
                                   const std::optional<std::string>& device_text, ByteView image);
  Environment& env_;
  std::ostream& trace_;
  std::string folder_;
  bool warned_ = false;
  std::optional<registry::ReadRecorded> recorded_;
};

}  // namespace velt::cli

// What velt-cli's device commands share: the files a run checks and prepares before any device
// is touched, the commands of one family carried out device by device, and the small steps
// every command ends with. The KV-L commands live in kvl_commands.cpp, the KV-R commands in
// kvr_commands.cpp, the registry's in registry_commands.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/handle_memory.hpp"
#include "cli/request.hpp"
#include "cli/run.hpp"
#include "utils/bytes.hpp"
#include "utils/files.hpp"
#include "utils/kv_r/cells/transfer.hpp"
#include "utils/result.hpp"
#include "utils/serial.hpp"

namespace velt::cli {

using Json = nlohmann::ordered_json;

// What the run checks and prepares before any device is touched.
struct Prepared {
  Bytes image;  // restore
  // The text record of the handle a restored backup was read from, when the index knows it.
  std::optional<std::string> file_device_text;
  Bytes file_bytes;                     // users or settings import
  std::vector<kvr::EncodedCell> cells;  // apply
  std::size_t cell_count = 0;
  std::string profile;  // apply: the cells as a profile, for the registry
};

struct FileFailure {
  std::string message;
};

// The commands of one family, carried out on one device after another. One object serves the
// whole run: it keeps what a run remembers across devices (the backups taken, for instance).
class DeviceCommands {
 public:
  virtual ~DeviceCommands() = default;
  virtual void on_device(DeviceResult& result, Link& link, const HandleInfo& device) = 0;
};

// The KV-L side: the files of a restore or an import, checked and read; the commands.
Status<FileFailure> prepare_kvl(const Request& request, const std::string& backup_folder,
                                registry::Recorder* registry, Prepared& prepared);
std::unique_ptr<DeviceCommands> kvl_commands(const Request& request, Environment& env,
                                             std::ostream& trace, const Prepared& prepared);

// The KV-R side: the profile of `kvr apply`, checked and encoded; the commands.
Status<FileFailure> prepare_kvr(const Request& request, std::ostream& trace, std::ostream& err,
                                Prepared& prepared);
std::unique_ptr<DeviceCommands> kvr_commands(const Request& request, Environment& env,
                                             std::ostream& trace, const Prepared& prepared);

void succeed(DeviceResult& result, std::string message);
// Writes a file for one device; false (with the message set) when the write failed.
bool write_output(DeviceResult& result, const std::string& path, ByteView bytes, FileAccess access);
// Asks on the error stream; yes only when the user typed it (y, yes, д, да in any case).
bool confirmed(Environment& env, const std::string& text);
// The text on one line: the line ends and spaces that close it (an identification ends in
// "\n") dropped, control characters inside it shown as spaces.
std::string trimmed(std::string text);
std::string upper_hex(ByteView bytes);

}  // namespace velt::cli

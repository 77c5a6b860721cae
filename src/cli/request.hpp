// What one run of velt-cli is asked to do, as read from its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "utils/device_kind.hpp"

namespace velt::cli {

enum class Command {
  Ports,
  KvlBackup,
  // The automatic backups kept on this computer; no device is touched.
  KvlBackups,
  KvlRestore,
  KvlJournal,
  KvlUsersExport,
  KvlUsersImport,
  KvlSettingsExport,
  KvlSettingsImport,
  KvlClock,
  KvlText,
  KvrApply,
  KvrStatus,
  KvrOsdpRead,
  KvrOsdpWrite,
  KvrCard,
  // Carries out the site registry's pending revoke jobs on the handles given.
  KvlJobs,
  // The site registry; no device is touched.
  RegistryDevices,
  RegistryCards,
  RegistryWhere,
  RegistryJournal,
  RegistryRevoke,
  RegistryJobs,
  // Copies a whole registry into an empty one (a SQLite file or a PostgreSQL database).
  RegistryCopy,
};

// What a registry command asks for.
struct RegistryQuery {
  // where, revoke, jobs: the card (normalized).
  std::string uid;
  // journal: the filters.
  std::optional<std::string> handle;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<int> event;
  std::optional<std::string> card;
  std::optional<std::string> holder;
  std::size_t limit = 0;
  // cards: CSV in and out; journal: CSV out.
  std::string import_file;
  std::string export_file;
  // copy: the registries, as files or postgresql:// URIs.
  std::string copy_from;
  std::string copy_to;
};

// The values given for an OSDP write; a value not given is kept as the reader reports it.
struct OsdpChange {
  std::optional<std::uint8_t> baud_index;
  std::optional<std::uint8_t> address;
  std::optional<bool> secure_channel;
  std::optional<std::string> key_text;
  bool khz125_on = false;
};

struct Request {
  Command command = Command::Ports;
  // Ports in the order given, by their canonical names (utils/port_name.hpp); with `all`,
  // every listed port where the family answers.
  std::vector<std::string> ports;
  bool all = false;
  bool json = false;
  bool trace = false;
  bool yes = false;
  // The file read or written: image, CSV, users or settings file, profile.
  std::string file;
  // The text record for `kvl text`.
  std::string text;
  // Whether the memory read from a handle is kept as an automatic backup.
  bool no_backup = false;
  // `kvl backups`: only the backups of this device text.
  std::optional<std::string> device_text;
  OsdpChange osdp;
  RegistryQuery registry;
  // --registry: where the site registry is (a SQLite file or a postgresql:// URI); empty:
  // VELT_REGISTRY, else the SQLite file in the data folder.
  std::string registry_location;
};

// The family a command talks to; none for `ports`.
std::optional<DeviceKind> command_family(Command command);
// True for the commands that write a file of their own for each device.
bool writes_file(Command command);

// The placeholder replaced by the port's name in a file name, for runs over several devices.
inline constexpr const char* kPortPlaceholder = "{port}";

struct ParseOutcome {
  std::optional<Request> request;
  // The exit status when there is nothing to run: 0 after --help, 2 after a usage error.
  int exit_status = 0;
};

// Reads the command line. Help goes to `out`; usage errors, in Russian, to `err`.
ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err);

}  // namespace velt::cli

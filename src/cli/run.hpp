// Carrying out a velt-cli request: the devices in turn, one result per device, and the exit
// status of the run.
#pragma once

#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/request.hpp"
#include "utils/clock.hpp"
#include "utils/registry/recorder.hpp"
#include "utils/result.hpp"
#include "utils/serial.hpp"

namespace velt::cli {

// What a run reaches outside itself. The program binds the Qt serial backend, the real sleep,
// the system clock and the standard streams; tests bind simulators and string streams.
struct Environment {
  SerialBackend& backend;
  Sleeper sleep;
  LocalClock local_time;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  // Whether `err` is a terminal: progress then redraws one line in place.
  bool err_is_terminal = false;
  // The folder automatic memory backups are kept in; empty keeps none.
  std::string backup_folder = {};
  // The site registry: every handle read and reader write is recorded in it, and the registry
  // commands read and change it. None records nothing.
  registry::Recorder* registry = nullptr;
  // `registry copy`: copies the whole registry at the first location into the empty one at
  // the second (files or postgresql:// URIs). None: the command is not available.
  std::function<Status<std::string>(const std::string&, const std::string&)> copy_registry = {};
};

// The outcome for one device (or one port of `ports`).
struct DeviceResult {
  std::string port;
  bool ok = false;
  // One line, in Russian.
  std::string message;
  // Further fields of the machine-readable result.
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

// "PORT: message"
std::string result_line(const DeviceResult& result);
// {"port": ..., "ok": ..., "message": ..., details...} on one line.
std::string result_json(const DeviceResult& result);
// The file name for one device: the placeholder replaced by the port's name, made safe for a
// file name (a path such as /dev/ttyUSB0 gives ttyUSB0).
std::string file_for_port(const std::string& pattern, const std::string& port);

// 0 when every device succeeded, 1 when any device (or a file) failed.
int run(const Request& request, Environment& env);

}  // namespace velt::cli

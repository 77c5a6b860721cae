// The start-up sequence that builds the application state before the window opens.
#pragma once

#include <string>
#include <vector>

#include "update/app.hpp"
#include "update/effects.hpp"

namespace velt {

struct StartupOptions {
  // Ports the system does not list, offered before the listed ones and scanned first.
  std::vector<std::string> extra_ports;
  Picture logo;
  // Where automatic memory backups are kept; empty keeps none.
  std::string backup_folder;
};

App build_app(Effects& fx, const StartupOptions& options);

}  // namespace velt

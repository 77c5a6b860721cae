// Where the program keeps its own data, shared by velt-config and velt-cli.
#pragma once

#include <string>

namespace velt {

// The folder of automatic memory backups: "backups" inside the system's folder for the data
// of the application "velt" (%APPDATA%\velt on Windows, ~/.local/share/velt on Linux). Not
// made here; empty when the system names no such folder.
std::string backups_folder();

}  // namespace velt

// Where the program keeps its own data, shared by velt-config and velt-cli.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velt {

// The program's data folder: the system's folder for the local (not roaming) data of the
// application "velt": %LOCALAPPDATA%\velt on Windows, ~/.local/share/velt on Linux. A database
// and hundreds of megabytes of backups do not belong in a Windows roaming profile, which a
// domain copies at every logon. Empty when the system names no such folder.
std::string data_folder();

// The folder of automatic memory backups: "backups" inside the data folder. Not made here;
// empty when the system names no data folder.
std::string backups_folder();

// Takes in what an earlier version kept in the roaming data folder (%APPDATA%\velt on Windows):
// its backups and registry move to the local data folder when the local one has none yet. Does
// nothing where both folders are one (Linux). The text of what was moved, or empty.
std::string take_in_roaming_data();

// The same between two given folders (tests): every entry of `earlier` that `now` lacks is
// moved there. The names moved.
std::vector<std::string> move_missing_entries(const std::filesystem::path& earlier,
                                              const std::filesystem::path& now);

}  // namespace velt

// The program's command line. Without options the program scans the system's ports and opens
// the window; the options add ports, a simulated device, and ways to look at the window
// without sitting in front of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace velt::ui::qt {

enum class SimulatedKind { KvL, KvR };

struct CommandLine {
  std::vector<std::string> ports;          // --port NAME, in the order given
  std::optional<SimulatedKind> simulate;   // --simulate kv-l|kv-r
  std::optional<std::string> screenshot;   // --screenshot FILE
  bool print_window = false;               // --print-window
  bool help = false;                       // --help
  bool version = false;                    // --version
  std::optional<std::string> qt_platform;  // Qt's own -platform NAME, passed on to Qt
};

struct CommandLineError {
  std::string message;
};

// Qt's own options (-platform, -style, ...) are accepted and left for Qt.
Result<CommandLine, CommandLineError> parse_command_line(int argc, const char* const* argv);
std::string usage_text();
std::string version_text();

// Why no window can be opened, checked before Qt starts (which would otherwise abort), or
// none when a display is there.
std::optional<std::string> display_problem(const CommandLine& line);

}  // namespace velt::ui::qt

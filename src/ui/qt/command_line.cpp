#include "ui/qt/command_line.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

namespace velt::ui::qt {
namespace {

// Qt's options that take a value, and those that do not.
constexpr std::array<std::string_view, 12> kQtValueOptions = {
    "-platform",        "-platformpluginpath",
    "-platformtheme",   "-plugin",
    "-qwindowgeometry", "-qwindowtitle",
    "-qwindowicon",     "-display",
    "-geometry",        "-style",
    "-stylesheet",      "-session"};
constexpr std::array<std::string_view, 5> kQtFlagOptions = {"-reverse", "-widgetcount", "-nograb",
                                                            "-dograb", "-sync"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (w == word) return true;
  }
  return false;
}

#if defined(__unix__) && !defined(__APPLE__)
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}
#endif

}  // namespace

std::string usage_text() {
  return "Usage: velt-config [options]\n"
         "Configurator for KV-L lock handles and KV-R card readers on a serial port.\n"
         "\n"
         "Options:\n"
         "  --port NAME           also offer the serial port NAME and try it first at start-up\n"
         "                        (repeatable), for ports the system does not list\n"
         "  --simulate kv-l|kv-r  serve a simulated device on a pseudo-terminal and offer it\n"
         "                        as a port\n"
         "  --screenshot FILE     after start-up save a PNG picture of the window, then quit\n"
         "  --print-window        after start-up print what the window shows, then quit\n"
         "  --help                show this help\n"
         "  --version             show the version\n"
         "\n"
         "Qt's own options, such as -platform offscreen, are passed on to Qt.\n";
}

std::string version_text() {
  return "velt-config 2.0\n";
}

Result<CommandLine, CommandLineError> parse_command_line(int argc, const char* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool inline_value = false;
    if (arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inline_value = true;
      }
    }
    auto take_value = [&]() -> std::optional<std::string> {
      if (inline_value) return std::string(value);
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto missing = [&] {
      return fail(CommandLineError{"option " + std::string(arg) + " needs a value"});
    };

    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == "--print-window") {
      line.print_window = true;
    } else if (arg == "--port") {
      auto v = take_value();
      if (!v || v->empty()) return missing();
      line.ports.push_back(*v);
    } else if (arg == "--simulate") {
      auto v = take_value();
      if (!v) return missing();
      if (*v == "kv-l") {
        line.simulate = SimulatedKind::KvL;
      } else if (*v == "kv-r") {
        line.simulate = SimulatedKind::KvR;
      } else {
        return fail(CommandLineError{"--simulate takes kv-l or kv-r, not " + *v});
      }
    } else if (arg == "--screenshot") {
      auto v = take_value();
      if (!v || v->empty()) return missing();
      line.screenshot = *v;
    } else if (!arg.starts_with("--") && one_of(arg, kQtValueOptions)) {
      if (i + 1 >= argc) return missing();
      ++i;
      if (arg == "-platform") line.qt_platform = argv[i];
    } else if (!arg.starts_with("--") && one_of(arg, kQtFlagOptions)) {
      // Qt's; nothing to do here.
    } else {
      return fail(CommandLineError{"unknown option " + std::string(argv[i])});
    }
  }
  return line;
}

std::optional<std::string> display_problem(const CommandLine& line) {
#if defined(__unix__) && !defined(__APPLE__)
  if (line.qt_platform || set("QT_QPA_PLATFORM")) return std::nullopt;
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
  return "velt-config: there is no display to open the window on (neither DISPLAY nor "
         "WAYLAND_DISPLAY is set).\n"
         "Start it on a virtual display, for example:  xvfb-run scripts/run\n"
         "or without any display, for a picture of the window:\n"
         "  QT_QPA_PLATFORM=offscreen build/velt-config --screenshot window.png\n";
#else
  (void)line;
  return std::nullopt;
#endif
}

}  // namespace velt::ui::qt

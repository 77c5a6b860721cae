/*
 * Turns argv into a CommandLine by matching each argument first against the program's own
 * double-dash options, then against Qt's single-dash options, and stops at the first unknown or
 * incomplete one with a CommandLineError. A double-dash option that needs a value takes it after
 * "=" or from the next argument. usage_text and version_text give the help and version output.
 * display_problem checks, on non-Apple Unix systems only, that a display or a Qt platform is set
 * before Qt starts.
 */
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
// These Qt options take no value, so nothing after them is consumed.
constexpr std::array<std::string_view, 5> kQtFlagOptions = {"-reverse", "-widgetcount", "-nograb",
                                                            "-dograb", "-sync"};

// A plain linear comparison; N comes from the array passed in.
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (w == word) return true;
  }
  return false;
}

#if defined(__unix__) && !defined(__APPLE__)
// A variable that is defined but empty counts as unset, so DISPLAY= does not pass the check.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}
#endif

}  // namespace

std::string usage_text() {
  return "Использование: velt-config [ПАРАМЕТРЫ]\n"
         "Настройка ручек KV-L и считывателей KV-R на последовательном порту.\n"
         "\n"
         "ПАРАМЕТРЫ:\n"
         "  --port ПОРТ           предлагать и порт ПОРТ и пробовать его первым при запуске\n"
         "                        (можно несколько раз) — для портов, которых нет в списке\n"
         "                        системы\n"
         "  --simulate kv-l|kv-r  имитировать устройство на псевдотерминале и предлагать его\n"
         "                        как порт\n"
         "  --screenshot ФАЙЛ     после запуска сохранить снимок окна в PNG и выйти\n"
         "  --print-window        после запуска напечатать, что показывает окно, и выйти\n"
         "  -h, --help            показать справку и выйти\n"
         "  --version             показать версию и выйти\n"
         "\n"
         "Собственные параметры Qt, например -platform offscreen, передаются Qt.\n"
         "Код завершения: 0 — успех, 1 — окно не открылось, 2 — ошибка в командной строке.\n";
}

std::string version_text() {
  return "velt-config 2.0\n";
}

Result<CommandLine, CommandLineError> parse_command_line(int argc, const char* const* argv) {
  CommandLine line;
  // Index 0, the program name, is skipped.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool inline_value = false;
    // Only double-dash arguments are split: "--port=/dev/ttyS1" gives arg "--port" and value
    // "/dev/ttyS1"; single-dash Qt options are never split.
    if (arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inline_value = true;
      }
    }
    // Taking the next argument advances i, so the loop does not read it again as an option; at the
    // end of argv there is no value.
    auto take_value = [&]() -> std::optional<std::string> {
      if (inline_value) return std::string(value);
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto missing = [&] {
      return fail(CommandLineError{"у параметра " + std::string(arg) + " нет значения"});
    };

    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == "--print-window") {
      line.print_window = true;
    } else if (arg == "--port") {
      auto v = take_value();
      // An empty value is rejected too, so "--port=" fails just as a bare "--port" at the end
      // does.
      if (!v || v->empty()) return missing();
      line.ports.push_back(*v);
    } else if (arg == "--simulate") {
      auto v = take_value();
      // An empty value is not refused here; it reaches the final branch and gets the kv-l/kv-r
      // message.
      if (!v) return missing();
      if (*v == "kv-l") {
        line.simulate = SimulatedKind::KvL;
      } else if (*v == "kv-r") {
        line.simulate = SimulatedKind::KvR;
      } else {
        return fail(CommandLineError{"--simulate принимает kv-l или kv-r, а не " + *v});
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
      // The message quotes the whole argument, including any "=value" part.
      return fail(CommandLineError{"неизвестный параметр " + std::string(argv[i])});
    }
  }
  // Repeated --port values accumulate in order; any other repeated option keeps its last value, so
  // "--screenshot a --screenshot b" leaves b.
  return line;
}

std::optional<std::string> display_problem(const CommandLine& line) {
#if defined(__unix__) && !defined(__APPLE__)
  // Either source names a platform explicitly, so no display is required and no problem is
  // reported.
  if (line.qt_platform || set("QT_QPA_PLATFORM")) return std::nullopt;
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
  return "velt-config: нет экрана, на котором открыть окно (не заданы ни DISPLAY, ни "
         "WAYLAND_DISPLAY).\n"
         "Запустите программу на виртуальном экране, например:  xvfb-run scripts/run\n"
         "или без экрана, чтобы получить снимок окна:\n"
         "  QT_QPA_PLATFORM=offscreen build/velt-config --screenshot window.png\n";
#else
  (void)line;
  // Elsewhere no check is made and a window is assumed possible.
  return std::nullopt;
#endif
}

}  // namespace velt::ui::qt

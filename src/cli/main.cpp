// velt-cli: the configurator's operations from the command line, on the Qt serial backend.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli/interrupt.hpp"
#include "cli/request.hpp"
#include "cli/run.hpp"
#include "utils/program_start.hpp"
#include "utils/qt/data_folder.hpp"
#include "utils/qt/qt_serial.hpp"
#include "utils/qt/registry_storage.hpp"

namespace {

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Russian text readable in a Windows console; the arguments in UTF-8, whatever the code page.
  const velt::Utf8Console console;
  return velt::run_program("velt-cli", argc, argv, std::cerr, [&](velt::ArgumentVector& arguments) {
    auto parsed =
        velt::cli::parse_command_line(arguments.argc(), arguments.argv(), std::cout, std::cerr);
    if (!parsed.request) return parsed.exit_status;
    // The serial ports want the application object for their socket notifiers.
    QCoreApplication application(argc, argv);
    velt::QtSerialBackend backend;
    if (const std::string moved = velt::take_in_roaming_data(); !moved.empty()) {
      std::cerr << "velt-cli: " << moved << "\n";
    }
    // The site registry, opened when first needed; a registry that cannot be used is told
    // once and the device work goes on.
    const std::string data = velt::data_folder();
    // Its trace lines reach standard error with --trace only (run() sets that).
    std::ostream quiet(nullptr);
    std::unique_ptr<velt::registry::Recorder> recorder;
    std::string location = parsed.request->registry_location;
    if (location.empty()) {
      if (const char* given = std::getenv(velt::kRegistryVariable)) location = given;
    } else if (auto checked = velt::parse_registry_location(location); !checked) {
      std::cerr << "velt-cli: --registry: " << checked.error() << "\n";
      return 2;
    }
    auto tell = [](const std::string& text) { std::cerr << "velt-cli: " << text << "\n"; };
    if (auto openers = velt::registry_openers(location, data)) {
      recorder = std::make_unique<velt::registry::Recorder>(openers->open, quiet, tell);
      if (openers->outbox) recorder->set_outbox(openers->outbox);
    } else if (!location.empty()) {
      // A registry named wrongly in the environment is told once; device work goes on.
      const std::string reason = openers.error();
      recorder = std::make_unique<velt::registry::Recorder>(
          [reason](const velt::registry::Notice&)
              -> velt::Result<std::unique_ptr<velt::registry::Storage>, std::string> {
            return velt::fail(reason);
          },
          quiet, tell);
    }
    velt::cli::Environment env{
        backend,  velt::real_sleep,     velt::system_local_time, std::cout,     std::cerr,
        std::cin, stderr_is_terminal(), velt::backups_folder(),  recorder.get()};
    env.copy_registry = velt::copy_registry;
    velt::cli::catch_interrupts();
    return velt::cli::run(*parsed.request, env);
  });
}

// Program entry: the command line, the start-up sequence (logo, state with the start-up scan),
// then the window and Qt's event loop until the window is closed.
#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QPixmap>
#include <QTimer>
#include <QTranslator>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "sim/demo.hpp"
#include "sim/kvl_device.hpp"
#include "sim/kvr_device.hpp"
#include "sim/pty_host.hpp"
#include "ui/qt/command_line.hpp"
#include "ui/qt/dialogs.hpp"
#include "ui/qt/host.hpp"
#include "ui/qt/renderer.hpp"
#include "ui/qt/translations.hpp"
#include "update/startup.hpp"
#include "utils/program_start.hpp"
#include "utils/qt/data_folder.hpp"
#include "utils/qt/qt_serial.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/trace_log.hpp"

namespace {

using namespace velt;
using namespace velt::ui::qt;

constexpr const char* kLogoResource = ":/velt/logo.png";
constexpr int kScreenshotDelayMs = 300;

// Qt aborts when its platform cannot start (no display, a display that refuses the
// connection, a missing plugin). Say so and end with a failure status instead.
QtMessageHandler g_previous_handler = nullptr;
void startup_message_handler(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr,
                 "velt-config: окно не открывается: %s\n"
                 "Запустите программу на виртуальном экране, например:  xvfb-run scripts/run\n"
                 "или без экрана: QT_QPA_PLATFORM=offscreen build/velt-config "
                 "--screenshot window.png\n",
                 message.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (g_previous_handler != nullptr) {
    g_previous_handler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  }
}

// The embedded PNG, read once; the window decodes it the first time it is drawn.
Picture load_logo() {
  QFile file(QString::fromUtf8(kLogoResource));
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  const QByteArray data = file.readAll();
  return std::make_shared<const Bytes>(data.begin(), data.end());
}

// The program with its arguments in UTF-8 (`arguments`); Qt takes main's own, which it reads
// from the system itself on Windows.
int run_configurator(int& argc, char** argv, ArgumentVector& arguments) {
  auto parsed = parse_command_line(arguments.argc(), arguments.argv());
  if (!parsed) {
    std::cerr << "velt-config: " << parsed.error().message << "\n\n" << usage_text();
    return 2;
  }
  const CommandLine& line = *parsed;
  if (line.help) {
    std::cout << usage_text();
    return 0;
  }
  if (line.version) {
    std::cout << version_text();
    return 0;
  }
  if (auto problem = display_problem(line)) {
    std::cerr << *problem;
    return 1;
  }

  g_previous_handler = qInstallMessageHandler(startup_message_handler);
  QApplication application(argc, argv);
  qInstallMessageHandler(g_previous_handler);

  QApplication::setStyle(QStringLiteral("Fusion"));
  use_default_text_size();
  QTranslator qt_texts;
  install_qt_translations(qt_texts);

  std::vector<std::string> extra_ports = line.ports;
  std::unique_ptr<sim::PtyHost> simulator;
  if (line.simulate) {
    std::shared_ptr<sim::Device> device;
    if (*line.simulate == SimulatedKind::KvL) {
      auto handle = std::make_shared<sim::KvLDevice>();
      handle->load_memory(sim::demo_kvl_memory());
      handle->set_text(sim::kDemoKvLText);
      device = handle;
    } else {
      device = std::make_shared<sim::KvRDevice>();
    }
    auto started = sim::PtyHost::start(device);
    if (!started) {
      std::cerr << "velt-config: не удалось запустить имитацию устройства: " << started.error()
                << "\n";
      return 1;
    }
    simulator = std::move(started).value();
    extra_ports.push_back(simulator->port_path());
    std::cerr << "velt-config: имитация "
              << (*line.simulate == SimulatedKind::KvL ? "KV-L" : "KV-R") << " на порту "
              << simulator->port_path() << "\n";
  }

  // The start-up sequence, before the window exists.
  const Picture logo = load_logo();
  QtSerialBackend backend;
  Link link(backend);
  // The trace goes to standard output, where there is one, and to the exchange log window.
  TraceLog exchange_log;
  TraceTee trace(std::cout, exchange_log);
  QtDialogs dialogs(&exchange_log);
  // What an earlier version kept in the roaming folder moves to the local data folder first.
  if (const std::string moved = take_in_roaming_data(); !moved.empty()) trace << moved << "\n";
  // The site registry, opened when the first read or write is recorded.
  const std::string data = data_folder();
  std::unique_ptr<registry::Recorder> recorder;
  auto tell = [&dialogs](const std::string& text) { dialogs.show_warning(text); };
  if (auto openers = registry_openers(configured_registry_location(), data)) {
    trace << "Реестр: " << openers->shown << "\n";
    recorder = std::make_unique<registry::Recorder>(openers->open, trace, tell);
    if (openers->outbox) recorder->set_outbox(openers->outbox);
  } else if (!data.empty()) {
    // A registry named wrongly (a password in the URI) is told once; device work goes on.
    const std::string reason = openers.error();
    recorder = std::make_unique<registry::Recorder>(
        [reason](const registry::Notice&)
            -> Result<std::unique_ptr<registry::Storage>, std::string> { return fail(reason); },
        trace, tell);
  }
  Effects startup_effects{link, dialogs, system_local_time, trace, recorder.get()};
  App state = build_app(startup_effects, StartupOptions{extra_ports, logo, backups_folder()});

  Host host(std::move(state), link, dialogs, system_local_time, trace);
  host.set_registry(recorder.get());
  dialogs.set_message_sink([&host](const Message& m) { host.dispatch(m); });
  host.window().show();

  if (line.screenshot || line.print_window) {
    QTimer::singleShot(kScreenshotDelayMs, [&host, &line] {
      int status = 0;
      if (line.screenshot) {
        const QPixmap picture = host.window().grab();
        if (!picture.save(QString::fromStdString(*line.screenshot), "PNG")) {
          std::cerr << "velt-config: не удалось записать " << *line.screenshot << "\n";
          status = 1;
        }
      }
      if (line.print_window) std::cout << describe_widgets(host.window()) << std::flush;
      QApplication::exit(status);
    });
  }
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  Q_INIT_RESOURCE(resources);
  // The trace is read through a pipe or a file.
  prepare_trace_stdout();
  return run_program("velt-config", argc, argv, std::cerr, [&](ArgumentVector& arguments) {
    return run_configurator(argc, argv, arguments);
  });
}

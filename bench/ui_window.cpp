// What the operator waits for in the window, through the whole path a real input takes: the
// Qt event, the update step, the view, the renderer, the layout and the paint.
//
//   BM_UidKeystroke        one key typed into a UID field of the users tab, full 32 KiB image
//   BM_JournalFirstShow    "Журнал" pressed on the users tab, 1792 journal entries
//   BM_StartToFirstFrame   start-up with no ports to the first painted frame (after Qt is up)
//
// Times are wall-clock per action; the medians of the repetitions are the figures to read.
// Before the benchmarks run, the cold start of the process (QApplication, then the first
// window with its first paint) is measured once and printed.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "bench/no_ports.hpp"
#include "support/fake_dialogs.hpp"
#include "support/window_driver.hpp"
#include "ui/qt/host.hpp"

namespace {

using namespace velt;
using Clock = std::chrono::steady_clock;

Byte bcd(std::size_t value) {
  return static_cast<Byte>(value / 10 * 16 + value % 10);
}

// A handle whose memory is used to the last byte: 255 users and 1792 journal records.
App full_handle(std::uint8_t tab) {
  App app;
  app.ports = {"/dev/ttyUSB0"};
  app.selected_port = "/dev/ttyUSB0";
  app.device_name = "KV-L v1.3";
  app.device_kind = DeviceKind::KvL;
  app.connected = true;
  app.device_text = "Office 3";
  app.option_lists = initial_option_lists();
  app.time_text = "14:05:09 21.03.2025";
  app.logo = testing::program_logo();
  app.kvl_tab = tab;
  Bytes& m = app.memory_image;
  m.assign(32768, 0);
  for (std::size_t user = 0; user < 255; ++user) {
    const std::size_t at = 16 + user * 16;
    for (std::size_t i = 0; i < 10; ++i) m[at + i] = static_cast<Byte>(user + i * 17);
    for (std::size_t i = 0; i < 6; ++i) m[at + 10 + i] = static_cast<Byte>((user + i) % 10);
  }
  // Row 100 holds a short UID the keystroke benchmark types after.
  for (std::size_t i = 0; i < 10; ++i)
    m[16 + 99 * 16 + i] = i < 4 ? static_cast<Byte>(i + 1) : 0xFF;
  for (std::size_t k = 0; k < 1792; ++k) {
    const std::size_t at = 4096 + k * 16;
    const Byte record[9] = {bcd(k % 60),
                            bcd(k / 60 % 60),
                            bcd(k / 3600 % 24),
                            bcd(1 + k % 28),
                            1,
                            bcd(1 + k % 12),
                            0x25,
                            static_cast<Byte>(k % 11),
                            static_cast<Byte>(k % 10)};
    for (std::size_t i = 0; i < 9; ++i) m[at + i] = record[i];
    for (std::size_t i = 9; i < 16; ++i)
      m[at + i] = static_cast<Byte>(k % 11 == 3 ? i - 8 : 0xA0 + i);
  }
  return app;
}

// Lays out what changed and paints the window now, as the next frame would.
void paint_now(QWidget& window) {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents();
  window.repaint();
}

// The program's window on a system without serial ports, painted once.
struct Window {
  // The window over `app`.
  explicit Window(App app) : host(testing::show_window(std::move(app), link, dialogs, trace)) {
    testing::settle();
    paint_now(host->window());
  }
  // The program started as it starts, with `logo` in its settings tab, up to its first frame.
  explicit Window(Picture logo)
      : host(testing::start_program(link, dialogs, trace, {}, std::move(logo))) {
    paint_now(host->window());
  }
  bench::NoPorts backend;
  Link link{backend};
  testing::FakeDialogs dialogs;
  std::ostringstream trace;
  std::unique_ptr<ui::qt::Host> host;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UidKeystroke(benchmark::State& state) {
  Window w(full_handle(1));
  QLineEdit& uid = testing::beside<QLineEdit>(w.host->window(), "100", 0);
  testing::click(uid);
  testing::key(uid, Qt::Key_End);
  bool typed = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    // A digit after the four bytes, then the backspace that takes it away again: both change
    // the image.
    if (!typed) {
      testing::key(uid, Qt::Key_unknown, QStringLiteral("5"));
    } else {
      testing::key(uid, Qt::Key_Backspace);
    }
    typed = !typed;
    paint_now(w.host->window());
    state.SetIterationTime(seconds_since(start));
  }
  if (uid.text() != QStringLiteral("01020304") && uid.text() != QStringLiteral("010203045f")) {
    state.SkipWithError("the keystrokes did not reach the field");
  }
}
BENCHMARK(BM_UidKeystroke)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_JournalFirstShow(benchmark::State& state) {
  Window w(full_handle(1));
  for (auto _ : state) {
    const auto start = Clock::now();
    w.host->dispatch(msg::KvL{kvl::JournalTab{}});
    paint_now(w.host->window());
    state.SetIterationTime(seconds_since(start));
    w.host->dispatch(msg::KvL{kvl::CardsTab{}});
    testing::settle();
    paint_now(w.host->window());
  }
  if (!testing::has_label(w.host->window(), "UID") || w.host->app().kvl_tab != 1) {
    state.SkipWithError("the tabs did not switch");
  }
}
BENCHMARK(BM_JournalFirstShow)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StartToFirstFrame(benchmark::State& state) {
  const Picture logo = testing::program_logo();
  for (auto _ : state) {
    const auto start = Clock::now();
    std::optional<Window> started(std::in_place, logo);
    state.SetIterationTime(seconds_since(start));
    started.reset();
    testing::settle();
  }
}
BENCHMARK(BM_StartToFirstFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The first window of the process, built cold: fonts, styles and pictures are loaded here.
double cold_first_frame_ms() {
  const auto start = Clock::now();
  const Window started(testing::program_logo());
  return seconds_since(start) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = Clock::now();
  testing::gui();
  const double qt_ms = seconds_since(start) * 1e3;
  const double window_ms = cold_first_frame_ms();
  testing::settle();
  std::printf(
      "Cold start without ports: QApplication %.1f ms + state, window and first paint %.1f ms\n",
      qt_ms, window_ms);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The window's start-up with the site registry and without, as `main` starts it, from nothing
// to the first painted frame (offscreen, no serial ports, no device):
//
//   BM_StartWithRegistry     the recorder bound to a data folder whose registry holds 100
//                            handles, each read once with a full journal
//   BM_StartWithoutRegistry  no registry file and no recorder
//
// The registry is opened when the first read or write is recorded, never on the way to the
// first frame: the first figure should be within 1.05 x the second. Times are wall-clock; the
// medians of the repetitions are the figures to read.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "bench/no_ports.hpp"
#include "support/fake_dialogs.hpp"
#include "support/window_driver.hpp"
#include "ui/qt/host.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/registry/records.hpp"

namespace {

using namespace velt;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHandles = 100;

Byte bcd(std::size_t v) {
  return static_cast<Byte>((v / 10) << 4 | (v % 10));
}

// Handle `h`: 50 users and a full journal.
Bytes handle_image(std::size_t h) {
  Bytes m(32768, 0xFF);
  std::fill(m.begin(), m.begin() + 16, 0);
  for (std::size_t s = 0; s < 50; ++s) {
    char uid[16];
    std::snprintf(uid, sizeof uid, "%04zx%04zx", h, s);
    kvl::edit_card(m, s, true, uid);
  }
  for (std::size_t k = 0; k < 1792; ++k) {
    const std::size_t at = 4096 + 16 * k;
    const std::size_t minutes = k * 7 + h;
    const Byte head[9] = {bcd(h % 60),
                          bcd(minutes % 60),
                          bcd(minutes / 60 % 24),
                          bcd(1 + minutes / 1440 % 28),
                          1,
                          bcd(1 + minutes / (1440 * 28) % 12),
                          bcd(25),
                          static_cast<Byte>(k % 3 == 0 ? 6 : 1),
                          static_cast<Byte>(1 + k % 50)};
    std::copy(std::begin(head), std::end(head), m.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return m;
}

// Two data folders: one with a populated registry, one with none; both with a backups folder.
struct Folders {
  std::filesystem::path root;
  std::string with;
  std::string without;

  Folders() {
    std::random_device rd;
    root = std::filesystem::temp_directory_path() /
           ("velt-bench-start-" + std::to_string(rd()) + std::to_string(rd()));
    with = path_to_utf8(root / "with");
    without = path_to_utf8(root / "without");
    std::filesystem::create_directories(root / "with" / "backups");
    std::filesystem::create_directories(root / "without" / "backups");
    std::tm now{};
    auto opened = open_sqlite_registry(with + "/" + kRegistryFileName, {}, now);
    if (!opened) throw std::runtime_error(opened.error());
    for (std::size_t h = 0; h < kHandles; ++h) {
      const auto read =
          registry::handle_read(handle_image(h), "/dev/ttyUSB0", "KV-L v1.3",
                                "Дверь " + std::to_string(h), "2026-01-01 12:00:00", std::nullopt);
      if (!opened.value()->record_handle_read(read)) throw std::runtime_error("record failed");
    }
  }
  ~Folders() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Folders& folders() {
  static Folders f;
  return f;
}

void paint_now(QWidget& window) {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents();
  window.repaint();
}

// One start of the window, as `main` does it, to its first frame; the seconds it took.
double start_once(const std::string& data, bool with_registry, const Picture& logo) {
  bench::NoPorts backend;
  Link link(backend);
  testing::FakeDialogs dialogs;
  std::ostringstream trace;
  const auto start = Clock::now();
  std::unique_ptr<registry::Recorder> recorder;
  if (with_registry) {
    recorder = std::make_unique<registry::Recorder>(
        sqlite_registry_opener(data), trace,
        [&dialogs](const std::string& text) { dialogs.show_warning(text); });
  }
  Effects startup{link, dialogs, testing::fixed_local_time, trace, recorder.get()};
  App app = build_app(startup, StartupOptions{{}, logo, data + "/backups"});
  auto host = std::make_unique<ui::qt::Host>(std::move(app), link, dialogs,
                                             testing::fixed_local_time, trace);
  host->set_registry(recorder.get());
  host->window().show();
  paint_now(host->window());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  host.reset();
  recorder.reset();
  testing::settle();
  return seconds;
}

void BM_StartWithRegistry(benchmark::State& state) {
  const Picture logo = testing::program_logo();
  const std::string data = folders().with;
  for (auto _ : state) state.SetIterationTime(start_once(data, true, logo));
}
BENCHMARK(BM_StartWithRegistry)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StartWithoutRegistry(benchmark::State& state) {
  const Picture logo = testing::program_logo();
  const std::string data = folders().without;
  for (auto _ : state) state.SetIterationTime(start_once(data, false, logo));
}
BENCHMARK(BM_StartWithoutRegistry)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  velt::testing::gui();
  folders();
  // The first window of the process is built cold (fonts, styles): not counted in either.
  start_once(folders().without, false, velt::testing::program_logo());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// What one keystroke in the users tab of the lock handle costs on screen: the view of the whole
// window, and the renderer reconciling it with the 255 rows of two fields already drawn.
#include <benchmark/benchmark.h>

#include <QWidget>
#include <string>

#include "support/qt_input.hpp"
#include "ui/qt/renderer.hpp"
#include "ui/view.hpp"

namespace {

using namespace velt;

App users_tab_app() {
  App app;
  app.memory_image = initial_memory_image();
  app.option_lists = initial_option_lists();
  app.ports = {"COM1", "COM3"};
  app.selected_port = "COM3";
  app.device_kind = DeviceKind::KvL;
  app.connected = true;
  app.kvl_tab = 1;
  return app;
}

// A UID digit typed into row 100: the image changes in one place.
void type_into_row(App& app, std::size_t i) {
  app.memory_image[16 + 100 * 16] = static_cast<Byte>(i & 0x0F);
}

void BM_ViewUsersTab(benchmark::State& state) {
  App app = users_tab_app();
  std::size_t i = 0;
  for (auto _ : state) {
    type_into_row(app, ++i);
    benchmark::DoNotOptimize(ui::view(app));
  }
}
BENCHMARK(BM_ViewUsersTab)->Unit(benchmark::kMicrosecond);

void BM_RenderUnchangedUsersTab(benchmark::State& state) {
  ui::qt::Renderer renderer([](const Message&) {});
  const ui::Element tree = ui::view(users_tab_app());
  renderer.render(tree);
  const auto before = renderer.stats().properties_applied;
  for (auto _ : state) renderer.render(tree);
  // Widget properties set per redraw: none for an unchanged tree.
  state.counters["properties"] =
      benchmark::Counter(static_cast<double>(renderer.stats().properties_applied - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderUnchangedUsersTab)->Unit(benchmark::kMicrosecond);

// The whole redraw after one keystroke: view, then reconcile with one field changed.
void BM_KeystrokeRedraw(benchmark::State& state) {
  ui::qt::Renderer renderer([](const Message&) {});
  App app = users_tab_app();
  renderer.render(ui::view(app));
  std::size_t i = 0;
  for (auto _ : state) {
    type_into_row(app, ++i);
    renderer.render(ui::view(app));
  }
}
BENCHMARK(BM_KeystrokeRedraw)->Unit(benchmark::kMicrosecond);

// Opening the users tab: every row built from nothing.
void BM_FirstDrawUsersTab(benchmark::State& state) {
  const ui::Element tree = ui::view(users_tab_app());
  for (auto _ : state) {
    ui::qt::Renderer renderer([](const Message&) {});
    renderer.render(tree);
  }
}
BENCHMARK(BM_FirstDrawUsersTab)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  velt::testing::gui();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// `velt-cli kvl settings --import` and `velt-cli kvl users --import` changing one user, against
// the simulated handle on a pseudo-terminal, the whole program run as a process, replies paced
// at 38400 baud (3840 bytes/s). The handle holds a full journal, so a run that read the whole
// memory would show at once.
//
// The floor is the exchanges the change needs: the identification (its reply of unknown length
// waits the 150 ms delay of a device not yet known), the 64 reads of 0x0000-0x0FFF (4 + 64 bytes
// each on the line), each write that differs (its bytes on the line and the handle's 45 ms to
// store them), one 45 ms of quiet line before the read-back, and the 64 reads of the read-back.
// Settings: one 12-byte write, 2.51 s; one user: one 52-byte write, 2.52 s.
//
// BM_WholeDumpAndUpload is the same change made the old way, for comparison: the dump of the
// whole memory and the upload of every block with its read-back (in process, no identification).
//
// Counters: exchanges (counted at the simulated handle), writes, floor_ms, run_ms, of_floor
// (run / floor; the goal is 1.2 at most).
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.hpp"
#include "qt_core_main.hpp"
#include "sim/kvl_device.hpp"
#include "sim/pty_host.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/settings.hpp"
#include "utils/qt/qt_serial.hpp"

namespace {

using velt::Byte;
using velt::Bytes;
using Clock = std::chrono::steady_clock;

constexpr double kLineRate = 3840.0;  // bytes per second at 38400 baud
constexpr double kIdentifyDelayMs = 150.0;
constexpr double kStoreDelayMs = 45.0;

double line_ms(std::size_t bytes) {
  return 1000.0 * static_cast<double>(bytes) / kLineRate;
}

// Users, settings and a full journal: no erased block anywhere.
Bytes full_memory() {
  Bytes m(velt::kvl::kMemorySize);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<Byte>(i % 251);
  return m;
}

double floor_ms(std::size_t write_bytes) {
  return kIdentifyDelayMs + 64 * line_ms(4 + 64) + line_ms(write_bytes) + kStoreDelayMs +
         kStoreDelayMs + 64 * line_ms(4 + 64);
}

// Runs one import per iteration, each time from the handle's original memory.
void run_import(benchmark::State& state, const std::string& what, const Bytes& file,
                std::size_t write_bytes) {
  auto device = std::make_shared<velt::sim::KvLDevice>();
  auto served = velt::sim::serve(device, {.bytes_per_second = 3840});
  if (!served) {
    state.SkipWithError(served.error().c_str());
    return;
  }
  const auto path = std::filesystem::temp_directory_path() / ("velt-bench-" + what + ".bin");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  Clock::duration total{};
  std::size_t exchanges = 0;
  std::size_t writes = 0;
  for (auto _ : state) {
    served->inspect([](velt::sim::KvLDevice& d) {
      d.load_memory(full_memory());
      d.requests.clear();
    });
    const auto took = velt::bench::run_cli(
        state, {"kvl", what, "--yes", "--port", served->port(), "--import", path.string()});
    if (!took) break;
    total += *took;
    served->inspect([&](velt::sim::KvLDevice& d) {
      exchanges = d.requests.size();
      writes = 0;
      for (const auto& r : d.requests) writes += r[0] == velt::kvl::KVL_WRITE_MEMORY ? 1 : 0;
    });
  }
  std::filesystem::remove(path);
  if (state.iterations() == 0) return;
  velt::bench::report_against_floor(state, total, floor_ms(write_bytes), exchanges);
  state.counters["writes"] = static_cast<double>(writes);
}

void BM_CliSettingsImport(benchmark::State& state) {
  Bytes settings = velt::kvl::settings_file(full_memory());
  settings[2] ^= 0x01;
  run_import(state, "settings", settings, 4 + 8);
}

void BM_CliOneUserChange(benchmark::State& state) {
  Bytes users = velt::kvl::users_file(full_memory());
  users[0x100] ^= 0x01;  // one byte of one user
  run_import(state, "users", users, 4 + 48);
}

void BM_WholeDumpAndUpload(benchmark::State& state) {
  auto device = std::make_shared<velt::sim::KvLDevice>();
  auto served = velt::sim::serve(device, {.bytes_per_second = 3840});
  if (!served) {
    state.SkipWithError(served.error().c_str());
    return;
  }
  velt::QtSerialBackend backend;
  velt::Link link(backend);
  link.set_reply_delay("KV-L");
  if (!link.open_port(served->port())) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  std::ostringstream trace;
  Clock::duration total{};
  for (auto _ : state) {
    served->inspect([](velt::sim::KvLDevice& d) { d.load_memory(full_memory()); });
    const auto start = Clock::now();
    auto dump = velt::kvl::dump_memory(link, trace);
    if (!dump) {
      state.SkipWithError("the dump failed");
      return;
    }
    Bytes image = velt::kvl::full_memory_image(dump.value());
    image[2] ^= 0x01;
    if (!velt::kvl::upload_memory(link, trace, image)) {
      state.SkipWithError("the upload failed");
      return;
    }
    total += Clock::now() - start;
  }
  state.counters["run_ms"] = std::chrono::duration<double, std::milli>(total).count() /
                             static_cast<double>(state.iterations());
}

BENCHMARK(BM_CliSettingsImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CliOneUserChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WholeDumpAndUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The backups velt-cli keeps of every read go to a folder of the benchmark's own, never the
  // user's data folder.
  const auto data_home = std::filesystem::temp_directory_path() / "velt-bench-data";
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data_home.string()));
  return velt::bench::run_benchmarks(argc, argv);
}

// What keeping a dump costs: one store_backup of a 32768-byte image into a folder that already
// holds a handle's full quota (the hash, the owner-only file, the index rewritten, the oldest
// pruned), and the SHA-256 of one image on its own.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "utils/backups.hpp"
#include "utils/files.hpp"

namespace {

using namespace velt;

std::tm moment() {
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 21;
  t.tm_isdst = -1;
  return t;
}

void BM_StoreIntoAFullFolder(benchmark::State& state) {
  std::random_device rd;
  const auto dir =
      std::filesystem::temp_directory_path() / ("velt-bench-backups-" + std::to_string(rd()));
  const std::string folder = path_to_utf8(dir);
  Bytes image(32768, 0xFF);
  const backups::Source source{"Store 2", "KV-L", "/dev/ttyUSB0"};
  std::uint32_t n = 0;
  auto next = [&] {
    ++n;
    for (std::size_t i = 0; i < 4; ++i) image[i] = static_cast<Byte>(n >> (8 * i));
  };
  for (std::size_t i = 0; i < backups::kKeptPerHandle; ++i) {
    next();
    (void)backups::store_backup(folder, image, source, moment());
  }
  for (auto _ : state) {
    next();
    auto stored = backups::store_backup(folder, image, source, moment());
    if (!stored) state.SkipWithError(stored.error().c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_StoreIntoAFullFolder)->Unit(benchmark::kMillisecond);

void BM_Sha256OfAnImage(benchmark::State& state) {
  const Bytes image(32768, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(backups::sha256_hex(image));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32768);
}
BENCHMARK(BM_Sha256OfAnImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The site registry on SQLite at the size of a large site: 1 000 handles, each read once with a
// full journal (1 792 records), 1.8 million journal records in all. Figures: archiving one more
// full journal, and the same journal again, "where is card X", the journal filtered by a card,
// the newest records of all handles, and the file's size as the registry grows (bytes per
// handle at each quarter). The registry is built once per run, one transaction per handle
// read, in a temporary folder removed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "qt_core_main.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/registry/records.hpp"

namespace {

using namespace velt;

constexpr std::size_t kHandles = 1000;
constexpr std::size_t kRecords = 1792;
constexpr std::size_t kUsers = 200;

Byte bcd(std::size_t v) {
  return static_cast<Byte>((v / 10) << 4 | (v % 10));
}

std::string uid_of(std::size_t handle, std::size_t slot) {
  char text[16];
  std::snprintf(text, sizeof text, "%04zx%04zx", handle, slot);
  return text;
}

// Handle `h`: 200 users of its own, the first one's card also in every handle, and a full
// journal of admitted users, power-ups and handle events.
Bytes handle_image(std::size_t h) {
  Bytes m(32768, 0xFF);
  std::fill(m.begin(), m.begin() + 16, 0);
  kvl::edit_card(m, 0, true, "cafe0001");
  for (std::size_t s = 1; s < kUsers; ++s) kvl::edit_card(m, s, true, uid_of(h, s));
  for (std::size_t k = 0; k < kRecords; ++k) {
    const std::size_t at = 4096 + 16 * k;
    const std::size_t minutes = k * 7 + h;
    m[at + 0] = bcd(h % 60);
    m[at + 1] = bcd(minutes % 60);
    m[at + 2] = bcd(minutes / 60 % 24);
    m[at + 3] = bcd(1 + minutes / 1440 % 28);
    m[at + 4] = 1;
    m[at + 5] = bcd(1 + minutes / (1440 * 28) % 12);
    m[at + 6] = bcd(25);
    m[at + 7] = k % 3 == 0 ? 6 : 1;
    m[at + 8] = static_cast<Byte>(1 + k % kUsers);
  }
  return m;
}

registry::HandleRead read_of(std::size_t h) {
  return registry::handle_read(handle_image(h), "/dev/ttyUSB0", "KV-L v1.3",
                               "Дверь " + std::to_string(h), "2026-01-01 12:00:00", std::nullopt);
}

struct Site {
  std::filesystem::path folder;
  std::string file;
  std::unique_ptr<registry::Storage> store;
  std::vector<double> bytes_per_handle;  // at 250, 500, 750, 1000 handles
  std::size_t next = 0;

  Site() {
    std::random_device rd;
    folder =
        std::filesystem::temp_directory_path() / ("velt-bench-registry-" + std::to_string(rd()));
    std::filesystem::create_directories(folder);
    file = path_to_utf8(folder / "registry.sqlite");
    std::tm now{};
    auto opened = open_sqlite_registry(file, {}, now);
    if (!opened) throw std::runtime_error(opened.error());
    store = std::move(opened.value());
    for (; next < kHandles; ++next) {
      if (!store->record_handle_read(read_of(next))) throw std::runtime_error("record failed");
      if ((next + 1) % (kHandles / 4) == 0) {
        std::error_code e;
        const auto size =
            std::filesystem::file_size(file, e) + std::filesystem::file_size(file + "-wal", e);
        bytes_per_handle.push_back(static_cast<double>(size) / static_cast<double>(next + 1));
      }
    }
  }
  ~Site() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Site& site() {
  static Site s;
  return s;
}

void BM_ArchiveOneFullJournal(benchmark::State& state) {
  Site& s = site();
  for (auto _ : state) {
    state.PauseTiming();
    const registry::HandleRead read = read_of(s.next++);
    state.ResumeTiming();
    auto recorded = s.store->record_handle_read(read);
    if (!recorded || recorded->journal_added != kRecords) state.SkipWithError("not archived");
  }
}
BENCHMARK(BM_ArchiveOneFullJournal)->Unit(benchmark::kMillisecond)->Iterations(20);

// A handle read again with nothing new in its journal: found by its name and its records,
// and none of them stored twice.
void BM_ArchiveTheSameJournalAgain(benchmark::State& state) {
  Site& s = site();
  std::size_t h = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const registry::HandleRead read = read_of(h++ * 37 % kHandles);
    state.ResumeTiming();
    auto recorded = s.store->record_handle_read(read);
    if (!recorded || recorded->new_handle || recorded->journal_added != 0) {
      state.SkipWithError("not the same handle");
    }
  }
}
BENCHMARK(BM_ArchiveTheSameJournalAgain)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WhereIsCard(benchmark::State& state) {
  Site& s = site();
  std::size_t h = 0;
  for (auto _ : state) {
    auto found = s.store->where(uid_of(h++ % kHandles, 17));
    if (!found || found->size() != 1) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_WhereIsCard)->Unit(benchmark::kMillisecond);

void BM_WhereIsACardInEveryHandle(benchmark::State& state) {
  Site& s = site();
  for (auto _ : state) {
    auto found = s.store->where("cafe0001");
    if (!found || found->size() < kHandles) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_WhereIsACardInEveryHandle)->Unit(benchmark::kMillisecond);

void BM_JournalByCard(benchmark::State& state) {
  Site& s = site();
  std::size_t h = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    registry::JournalFilter filter;
    filter.card = uid_of(h++ % kHandles, 17);
    auto found = s.store->journal(filter);
    if (!found || found->empty()) state.SkipWithError("nothing found");
    rows = found ? found->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_JournalByCard)->Unit(benchmark::kMillisecond);

void BM_JournalNewestHundred(benchmark::State& state) {
  Site& s = site();
  for (auto _ : state) {
    registry::JournalFilter filter;
    filter.limit = 100;
    auto found = s.store->journal(filter);
    if (!found || found->size() != 100) state.SkipWithError("nothing found");
  }
}
BENCHMARK(BM_JournalNewestHundred)->Unit(benchmark::kMillisecond);

// Figures only: the file's bytes per handle after each quarter of the handles.
void BM_FileGrowth(benchmark::State& state) {
  Site& s = site();
  for (auto _ : state) benchmark::DoNotOptimize(s.bytes_per_handle.data());
  for (std::size_t i = 0; i < s.bytes_per_handle.size(); ++i) {
    state.counters["bytes_per_handle_at_" + std::to_string((i + 1) * kHandles / 4)] =
        s.bytes_per_handle[i];
  }
}
BENCHMARK(BM_FileGrowth)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return velt::bench::run_benchmarks(argc, argv);
}

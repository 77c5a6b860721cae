// The site registry on SQLite at the size of a large site: 1 000 handles, each read once with a
// full journal (1 792 records), 1.8 million journal records in all. Figures: archiving one more
// full journal and the same journal again, "where is card X", the journal filtered by a card, and
// the file's size as the registry grows (bytes per handle at each quarter). The registry is built
// once per run, one transaction per handle read, in a temporary folder removed at the end.
//
// The same figures on PostgreSQL, in the same run: a throwaway server started for the run (as
// the tests start theirs, on a Unix socket), with a smaller site of 100 handles (180 000
// journal records; VELT_BENCH_PG_HANDLES for another number) so that building it stays within
// minutes. Skipped with a line when the server binaries are missing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "qt_core_main.hpp"
#include "support/pg_cluster.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/registry/records.hpp"

namespace {

using namespace velt;

enum class Engine { Sqlite, Postgres };

constexpr std::size_t kHandles = 1000;
constexpr std::size_t kPostgresHandles = 100;
constexpr std::size_t kRecords = 1792;
constexpr std::size_t kUsers = 200;

Byte bcd(std::size_t v) {
  return static_cast<Byte>((v / 10) << 4 | (v % 10));
}

std::string uid_of(std::size_t handle, std::size_t slot) {
  char text[48];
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
  std::unique_ptr<testing::PgCluster> cluster;
  std::unique_ptr<registry::Storage> store;
  std::vector<double> bytes_per_handle;  // at 250, 500, 750, 1000 handles
  std::size_t handles = kHandles;
  std::size_t next = 0;
  std::string unavailable;

  explicit Site(Engine engine) {
    std::random_device rd;
    folder =
        std::filesystem::temp_directory_path() / ("velt-bench-registry-" + std::to_string(rd()));
    std::filesystem::create_directories(folder);
    file = path_to_utf8(folder / "registry.sqlite");
    if (engine == Engine::Postgres) {
      handles = kPostgresHandles;
      if (const char* n = std::getenv("VELT_BENCH_PG_HANDLES")) handles = std::stoul(n);
      cluster = std::make_unique<testing::PgCluster>();
      if (!cluster->missing().empty() || !cluster->running() ||
          !cluster->create_database("bench")) {
        unavailable = cluster->missing().empty() ? cluster->error() : cluster->missing();
        return;
      }
      auto opened = open_postgres_registry(cluster->target("bench"));
      if (!opened) throw std::runtime_error(opened.error());
      store = std::move(opened.value());
    } else {
      std::tm now{};
      auto opened = open_sqlite_registry(file, {}, now);
      if (!opened) throw std::runtime_error(opened.error());
      store = std::move(opened.value());
    }
    for (; next < handles; ++next) {
      if (!store->record_handle_read(read_of(next))) throw std::runtime_error("record failed");
      if (engine == Engine::Sqlite && (next + 1) % (kHandles / 4) == 0) {
        std::error_code e;
        const auto size =
            std::filesystem::file_size(file, e) + std::filesystem::file_size(file + "-wal", e);
        bytes_per_handle.push_back(static_cast<double>(size) / static_cast<double>(next + 1));
      }
    }
  }
  ~Site() {
    store.reset();
    cluster.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// Built on first use; gone (the server stopped, the folders removed) before main returns.
std::unique_ptr<Site> sqlite_site;
std::unique_ptr<Site> postgres_site;

Site* site(benchmark::State& state, Engine engine) {
  std::unique_ptr<Site>& s = engine == Engine::Sqlite ? sqlite_site : postgres_site;
  if (!s) s = std::make_unique<Site>(engine);
  if (!s->unavailable.empty()) {
    state.SkipWithError(s->unavailable.c_str());
    return nullptr;
  }
  return s.get();
}

void BM_ArchiveOneFullJournal(benchmark::State& state, Engine engine) {
  Site* site_at = site(state, engine);
  if (site_at == nullptr) return;
  Site& s = *site_at;
  for (auto _ : state) {
    state.PauseTiming();
    const registry::HandleRead read = read_of(s.next++);
    state.ResumeTiming();
    auto recorded = s.store->record_handle_read(read);
    if (!recorded || recorded->journal_added != kRecords) state.SkipWithError("not archived");
  }
}
BENCHMARK_CAPTURE(BM_ArchiveOneFullJournal, sqlite, Engine::Sqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_ArchiveOneFullJournal, postgresql, Engine::Postgres)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// A handle read again with nothing new in its journal: found by its name and its records,
// and none of them stored twice.
void BM_ArchiveTheSameJournalAgain(benchmark::State& state, Engine engine) {
  Site* site_at = site(state, engine);
  if (site_at == nullptr) return;
  Site& s = *site_at;
  std::size_t h = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const registry::HandleRead read = read_of(h++ * 37 % s.handles);
    state.ResumeTiming();
    auto recorded = s.store->record_handle_read(read);
    if (!recorded || recorded->new_handle || recorded->journal_added != 0) {
      state.SkipWithError("not the same handle");
    }
  }
}
BENCHMARK_CAPTURE(BM_ArchiveTheSameJournalAgain, sqlite, Engine::Sqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_ArchiveTheSameJournalAgain, postgresql, Engine::Postgres)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_WhereIsCard(benchmark::State& state, Engine engine) {
  Site* site_at = site(state, engine);
  if (site_at == nullptr) return;
  Site& s = *site_at;
  std::size_t h = 0;
  for (auto _ : state) {
    auto found = s.store->where(uid_of(h++ % s.handles, 17));
    if (!found || found->size() != 1) state.SkipWithError("not found");
  }
}
BENCHMARK_CAPTURE(BM_WhereIsCard, sqlite, Engine::Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WhereIsCard, postgresql, Engine::Postgres)->Unit(benchmark::kMillisecond);

void BM_WhereIsACardInEveryHandle(benchmark::State& state, Engine engine) {
  Site* site_at = site(state, engine);
  if (site_at == nullptr) return;
  Site& s = *site_at;
  for (auto _ : state) {
    auto found = s.store->where("cafe0001");
    if (!found || found->size() < s.handles) state.SkipWithError("not found");
  }
}
BENCHMARK_CAPTURE(BM_WhereIsACardInEveryHandle, sqlite, Engine::Sqlite)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WhereIsACardInEveryHandle, postgresql, Engine::Postgres)
    ->Unit(benchmark::kMillisecond);

void BM_JournalByCard(benchmark::State& state, Engine engine) {
  Site* site_at = site(state, engine);
  if (site_at == nullptr) return;
  Site& s = *site_at;
  std::size_t h = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    registry::JournalFilter filter;
    filter.card = uid_of(h++ % s.handles, 17);
    auto found = s.store->journal(filter);
    if (!found || found->empty()) state.SkipWithError("nothing found");
    rows = found ? found->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_JournalByCard, sqlite, Engine::Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JournalByCard, postgresql, Engine::Postgres)->Unit(benchmark::kMillisecond);

void BM_JournalNewestHundred(benchmark::State& state, Engine engine) {
  Site* site_at = site(state, engine);
  if (site_at == nullptr) return;
  Site& s = *site_at;
  for (auto _ : state) {
    registry::JournalFilter filter;
    filter.limit = 100;
    auto found = s.store->journal(filter);
    if (!found || found->size() != 100) state.SkipWithError("nothing found");
  }
}
BENCHMARK_CAPTURE(BM_JournalNewestHundred, sqlite, Engine::Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JournalNewestHundred, postgresql, Engine::Postgres)
    ->Unit(benchmark::kMillisecond);

// Figures only: the file's bytes per handle after each quarter of the handles.
void BM_FileGrowth(benchmark::State& state) {
  Site& s = *site(state, Engine::Sqlite);
  for (auto _ : state) benchmark::DoNotOptimize(s.bytes_per_handle.data());
  for (std::size_t i = 0; i < s.bytes_per_handle.size(); ++i) {
    state.counters["bytes_per_handle_at_" + std::to_string((i + 1) * kHandles / 4)] =
        s.bytes_per_handle[i];
  }
}
BENCHMARK(BM_FileGrowth)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const int status = velt::bench::run_benchmarks(argc, argv);
  sqlite_site.reset();
  postgres_site.reset();
  return status;
}

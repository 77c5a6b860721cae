// Cell profile files: reading a document, and writing a file whole beside its target.
//
//   BM_ParseAllCells/<n>         parse_all_cells_document of n cells (MIFARE DESFire with a key
//                                and an unknown key per cell holding 1e400): bytes/s of text.
//   BM_WriteAtomically/<access>  write_file_atomically of a 4080-byte users file into a folder
//                                under the system's temporary folder, created exclusively,
//                                flushed to the disk and renamed over the target (0 = default
//                                permissions, 1 = owner-only).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "utils/files.hpp"
#include "utils/kv_r/cells/profile.hpp"

namespace {

using namespace velt;
namespace fs = std::filesystem;

std::string document_of(std::size_t count) {
  kvr::WriteCellData cell;
  cell.identifier_type = kvr::IdentifierType{kvr::IdentifierType::Kind::MifareDesfire};
  kvr::MifareDesfireData d;
  d.aid = "F51230";
  d.key = "00112233445566778899AABBCCDDEEFF";
  cell.specific = d;
  cell.name = "Вход";
  std::string text = kvr::all_cells_document(std::vector<kvr::WriteCellData>(count, cell));
  // An unknown key in every cell, with a number no double can hold.
  const std::string from = "\"cell_number\": 0,";
  const std::string to = "\"cell_number\": 0, \"note\": 1e400,";
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void BM_ParseAllCells(benchmark::State& state) {
  const std::string text = document_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto cells = kvr::parse_all_cells_document(text);
    if (!cells) state.SkipWithError(cells.error().c_str());
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAllCells)->Arg(8)->Arg(1000);

void BM_WriteAtomically(benchmark::State& state) {
  std::random_device rd;
  const fs::path folder = fs::temp_directory_path() / ("velt-bench-" + std::to_string(rd()));
  fs::create_directories(folder);
  const std::string target = path_to_utf8(folder / "cards.velt");
  const Bytes table(4080, 0xFF);
  const auto access = state.range(0) == 0 ? FileAccess::Default : FileAccess::OwnerOnly;
  for (auto _ : state) {
    auto written = write_file_atomically(target, ByteView(table), access);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_WriteAtomically)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

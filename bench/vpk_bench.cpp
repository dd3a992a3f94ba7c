// The game's pak directory read for the radar: a directory as large as the
// game's (150,000 files in 3,000 folders, 60 overview files among them, in
// one archive) parsed from memory, and read from disk with its overviews as
// the HUD does at start.
//
// Counters: tree_mb (size of the directory tree), entries, maps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "hud/radar_maps.h"
#include "hud/vpk.h"

using namespace brivo::hud;
namespace fs = std::filesystem;

namespace {

// Appends little-endian bytes whatever the host's order: 0x12345678 becomes 78 56 34 12.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}

// The bytes of the directory file and of the one archive its entries point into.
struct Pak {
  std::string dir, archive;
};

// Version 2 directory: "vmat_c" files in materials folders, then the
// overviews under "txt".
const Pak& bigPak() {
  // Built once, on the first call, and shared by both benchmarks outside their timed loops.
  static const Pak pak = [] {
    std::string tree, archive;
    auto entry = [&](const std::string& name, const std::string& content) {
      tree += name + '\0';
      put32(tree, 0);
      // No preload bytes, then archive 0, the file written below as pak01_000.vpk.
      put16(tree, 0);
      put16(tree, 0);
      // The offset is the archive's size before this content is appended. The 150,000 one-byte
      // files come first, so the first overview starts at 150000.
      put32(tree, static_cast<std::uint32_t>(archive.size()));
      put32(tree, static_cast<std::uint32_t>(content.size()));
      put16(tree, 0xffff);
      archive += content;
    };
    // The NUL is added as a char, since appending a C string would stop before it.
    tree += std::string("vmat_c") + '\0';
    for (int d = 0; d < 3000; ++d) {
      tree += "materials/models/props/set_" + std::to_string(d) + '\0';
      for (int f = 0; f < 50; ++f) entry("prop_piece_" + std::to_string(f), "x");
      // An empty name ends the folder's files; the one after the loop ends the extension's
      // folders.
      tree += '\0';
    }
    tree += '\0';
    tree += std::string("txt") + '\0';
    tree += std::string("resource/overviews") + '\0';
    for (int m = 0; m < 60; ++m)
      entry("de_map" + std::to_string(m),
            "\"de_map\"\n{\n\t\"pos_x\"\t\"-2308\"\n\t\"pos_y\"\t\"2078\"\n\t\"scale\"\t\"4."
            "082077\"\n}\n");
    // Three terminators close the folder, the extension and the whole tree.
    tree += '\0';
    tree += '\0';
    tree += '\0';
    Pak p;
    // Written last because it holds the tree's size. Seven 32-bit fields make 28 bytes before the
    // tree.
    put32(p.dir, kVpkSignature);
    put32(p.dir, 2);
    put32(p.dir, static_cast<std::uint32_t>(tree.size()));
    for (int i = 0; i < 4; ++i) put32(p.dir, 0);
    p.dir += tree;
    p.archive = std::move(archive);
    return p;
  }();
  return pak;
}

void BM_ParseDirectory(benchmark::State& state) {
  const Pak& p = bigPak();
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(p.dir.data()),
                                      p.dir.size());
  size_t kept = 0;
  // The filter keeps only the overviews, so `kept` should read 60; a failed parse shows as 0.
  for (auto _ : state) {
    auto d = parseVpkDirectory(
        bytes, [](std::string_view path) { return path.rfind("resource/overviews/", 0) == 0; });
    kept = d ? d->entries.size() : 0;
    benchmark::DoNotOptimize(kept);
  }
  state.counters["tree_mb"] = double(p.dir.size()) / 1e6;
  state.counters["kept"] = double(kept);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.dir.size()));
}
BENCHMARK(BM_ParseDirectory)->Unit(benchmark::kMillisecond);

void BM_ReadGameOverviews(benchmark::State& state) {
  const Pak& p = bigPak();
  const fs::path dir = fs::temp_directory_path() / "brivo-vpk-bench";
  fs::create_directories(dir);
  // Both files are written and closed before timing starts. Only the directory's path is passed to
  // the reader, so the archive sits beside it under the matching name.
  std::ofstream(dir / "pak01_dir.vpk", std::ios::binary) << p.dir;
  std::ofstream(dir / "pak01_000.vpk", std::ios::binary) << p.archive;
  size_t maps = 0;
  for (auto _ : state) {
    auto got = readGameOverviews(dir / "pak01_dir.vpk");
    // A failed read shows as 0 maps in the counter and does not stop the run.
    maps = got ? got->maps.size() : 0;
    benchmark::DoNotOptimize(maps);
  }
  state.counters["maps"] = double(maps);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadGameOverviews)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

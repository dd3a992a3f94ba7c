// Demo statistics throughput: the whole parse (frames, Snappy, events, user
// info, statistics) of each fixture demo held in memory, warm, many times.
// Counter: MB_per_s of demo file bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo/history.h"

namespace {

std::vector<uint8_t> load(const std::string& name) {
  // The fixtures of the source tree this file belongs to.
  auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";
  std::ifstream f(dir / "cs2" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void parseDemo(benchmark::State& state, const char* name) {
  auto bytes = load(name);
  if (bytes.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  for (auto _ : state) {
    brivo::demo::DemoHistory h;
    auto s = brivo::demo::parseDemoHistory(bytes, h);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["MB_per_s"] =
      benchmark::Counter(double(bytes.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void mapNameOnly(benchmark::State& state) {
  auto bytes = load("14065.dem");
  for (auto _ : state) benchmark::DoNotOptimize(brivo::demo::demoMapName(bytes));
}

}  // namespace

BENCHMARK_CAPTURE(parseDemo, de_nuke_14065, "14065.dem")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(parseDemo, de_dust2_14160, "14160.dem")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(mapNameOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

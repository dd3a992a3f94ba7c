// Demo statistics throughput and memory.
//
// The fixture demos are a few seconds long, where the per-parse set-up (send
// tables, classes, baselines) dominates. A match-length demo is built here
// from the frames of a real one: its start (header, sign-on, first full
// update), then its packet frames again and again (each one's entity updates
// are absolute values, so they apply as well the second time), then its
// stop and final index. Its parse is timed in memory, warm, with and without
// the entities, so that the packet-entities path gets its own figures; and a
// 300 MB one is parsed from disk in a child process whose peak resident size
// is reported, read in pieces as Brivo reads it and, for comparison, whole.
//
// Counters: MB_per_s of demo file bytes; for the match-length demo also
// entity_MB_per_s (packet-entities bytes over the time the entities add),
// us_per_tick (whole parse) and entity_us_per_tick; peak_RSS_MB for the
// parses of 32 and 300 MB. BRIVO_DEMO_BENCH_OUT=<folder> keeps the built demos there
// (for bench/demo_reference, which reads the same files).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/log.h"
#include "demo/history.h"
#include "demo/reader.h"
#include "demostats/demo_file.h"

namespace {

namespace fs = std::filesystem;

// The recording the match-length demos are built from: the reference reader
// reads this one (it fails on the deathmatch's entities).
constexpr const char* kMatchSource = "14065.dem";

std::vector<uint8_t> load(const std::string& name) {
  // The fixtures of the source tree.
  auto dir = fs::path(BRIVO_SOURCE_DIR) / "tests" / "fixtures";
  std::ifstream f(dir / "cs2" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Frame {
  size_t at, end;
  uint32_t cmd;
};

std::vector<Frame> frames(const std::vector<uint8_t>& d) {
  std::vector<Frame> out;
  size_t p = 16;
  auto varint = [&d, &p] {
    uint32_t v = 0;
    for (int shift = 0; p < d.size() && shift < 35; shift += 7) {
      uint8_t b = d[p++];
      v |= uint32_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  while (p < d.size()) {
    size_t at = p;
    uint32_t cmd = varint() & ~64u;
    varint();
    size_t size = varint();
    p += size;
    out.push_back({at, std::min(p, d.size()), cmd});
    if (cmd == 0) break;
  }
  return out;
}

// A demo of about `bytes` bytes built from the fixture's frames, written in
// pieces to `write` (so that a 300 MB one never sits in memory).
template <class Write>
size_t buildMatch(const std::vector<uint8_t>& demo, size_t bytes, Write write) {
  auto fr = frames(demo);
  size_t full = 0;
  while (full < fr.size() && fr[full].cmd != 13) ++full;
  if (full + 2 >= fr.size() || fr.back().cmd != 0) return 0;
  size_t startEnd = fr[full].end;         // header, sign-on, full update
  size_t loopEnd = fr[fr.size() - 1].at;  // up to the stop
  size_t loop = loopEnd - startEnd;
  size_t reps = bytes > startEnd ? (bytes - startEnd) / loop + 1 : 1;
  size_t stopAt = startEnd + reps * loop;
  std::vector<uint8_t> head(demo.begin(), demo.begin() + std::ptrdiff_t(startEnd));
  // The final index follows the stop at once.
  uint32_t index = uint32_t(stopAt + (fr.back().end - fr.back().at));
  std::memcpy(head.data() + 8, &index, 4);
  write(head.data(), head.size());
  for (size_t i = 0; i < reps; ++i) write(demo.data() + startEnd, loop);
  write(demo.data() + loopEnd, demo.size() - loopEnd);  // stop and index
  return reps;
}

std::vector<uint8_t> matchInMemory(size_t bytes, const char* source = kMatchSource) {
  std::vector<uint8_t> out;
  out.reserve(bytes + (1u << 20));
  buildMatch(load(source), bytes,
             [&out](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

// Counts what the entities path reads, through the sink.
struct Counting : brivo::demo::DemoSink {
  explicit Counting(bool e) : entities(e) {}
  bool entities;
  size_t events = 0, rules = 0;
  bool wantsEntities() const override { return entities; }
  void onGameEvent(const brivo::demo::GameEvent&) override { ++events; }
  void onGameRules(const brivo::demo::GameRulesState&) override { ++rules; }
};

// The parse Brivo makes (events, entities, statistics), on each fixture.
void parseFixture(benchmark::State& state, const char* name) {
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

// The match-length demo: the whole parse, and the reader alone with and
// without its entities; the entities' own rate is the difference.
void parseMatch(benchmark::State& state, const char* source) {
  const std::vector<uint8_t> bytes = matchInMemory(size_t(state.range(0)) << 20, source);
  if (bytes.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  // Ticks and packet-entities bytes of the demo.
  brivo::demo::DemoReaderStats counts;
  {
    Counting c(true);
    brivo::demo::DemoReader r(bytes, c);
    if (auto s = r.run(); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    counts = r.stats();
  }
  auto timed = [&bytes](bool entities, int runs) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
      Counting c(entities);
      brivo::demo::DemoReader r(bytes, c);
      auto t0 = std::chrono::steady_clock::now();
      auto s = r.run();
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      benchmark::DoNotOptimize(s);
      best = std::min(best, t);
    }
    return best;
  };
  double withEntities = 0, eventsOnly = 0;
  for (auto _ : state) {
    brivo::demo::DemoHistory h;
    auto s = brivo::demo::parseDemoHistory(bytes, h);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(h);
  }
  // After the timed loop: the best of three each, reader alone.
  withEntities = timed(true, 3);
  eventsOnly = timed(false, 3);
  double entityTime = std::max(withEntities - eventsOnly, 1e-9);
  state.counters["MB_per_s"] =
      benchmark::Counter(double(bytes.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = double(bytes.size()) / 1e6;
  state.counters["ticks"] = double(counts.packetFrames);
  state.counters["entity_MB"] = double(counts.entityBytes) / 1e6;
  state.counters["entity_MB_per_s"] = double(counts.entityBytes) / 1e6 / entityTime;
  state.counters["us_per_tick"] = withEntities * 1e6 / double(counts.packetFrames);
  state.counters["entity_us_per_tick"] = entityTime * 1e6 / double(counts.packetFrames);
  state.counters["events_only_MB_per_s"] = double(bytes.size()) / 1e6 / eventsOnly;
}

// The process's own peak resident size, from /proc (the kernel's other
// count keeps, across exec, the peak of the process that started it).
double ownPeakMb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// The parse of a file, in pieces as Brivo does or read whole first as
// before: the child process's work.
int parseInChild(const char* file, bool whole) {
  brivo::MemoryLogger log;
  bool ok;
  if (whole) {
    // As the file was read before: its size, then all of it.
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> bytes(size_t(fs::file_size(file)));
    f.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    brivo::demo::DemoHistory h;
    ok = bool(brivo::demo::parseDemoHistory(bytes, h));
  } else {
    auto h = brivo::demostats::parseDemoFile(file, log);
    ok = h && log.lines().empty();
  }
  std::printf("%.3f\n", ownPeakMb());
  return ok ? 0 : 1;
}

// Peak resident size of a new process (this program again) that parses the
// file; -1 when the parse failed.
double childPeakMb(const fs::path& file, bool whole) {
  std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' --parse-demo '" +
                    file.string() + "' " + (whole ? "whole" : "pieces");
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double peak = -1;
  if (fscanf(p, "%lf", &peak) != 1) peak = -1;
  return pclose(p) == 0 ? peak : -1;
}

void peakMemory(benchmark::State& state) {
  const char* keep = std::getenv("BRIVO_DEMO_BENCH_OUT");
  fs::path dir = keep ? fs::path(keep) : fs::temp_directory_path();
  fs::create_directories(dir);
  fs::path file = dir / ("match-" + std::to_string(state.range(0)) + "MB.dem");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    size_t reps = buildMatch(load(kMatchSource), size_t(state.range(0)) << 20,
                             [&out](const uint8_t* p, size_t n) {
                               out.write(reinterpret_cast<const char*>(p), std::streamsize(n));
                             });
    if (!reps || !out) {
      state.SkipWithError("cannot build the demo");
      return;
    }
  }
  double peak = 0;
  for (auto _ : state) {
    peak = childPeakMb(file, bool(state.range(1)));
    if (peak < 0) state.SkipWithError("the parse failed");
  }
  state.counters["file_MB"] = double(fs::file_size(file)) / 1e6;
  state.counters["peak_RSS_MB"] = peak;
  if (!keep) fs::remove(file);
}

void mapNameOnly(benchmark::State& state) {
  auto bytes = load("14065.dem");
  for (auto _ : state) benchmark::DoNotOptimize(brivo::demo::demoMapName(bytes));
}

// The match-length demo written out for the reference reader.
void writeMatchForReference() {
  const char* keep = std::getenv("BRIVO_DEMO_BENCH_OUT");
  if (!keep) return;
  fs::create_directories(keep);
  std::ofstream out(fs::path(keep) / "match-64MB.dem", std::ios::binary | std::ios::trunc);
  auto bytes = matchInMemory(size_t(64) << 20);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

BENCHMARK_CAPTURE(parseFixture, de_nuke_14065, "14065.dem")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(parseFixture, de_dust2_14160, "14160.dem")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(parseFixture, cs_italy_dm_14090, "14090.dem")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// From the competitive recording (which the reference reader reads too) and
// from the deathmatch, whose frames carry more entity data.
BENCHMARK_CAPTURE(parseMatch, de_nuke_14065, "14065.dem")
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(parseMatch, cs_italy_dm_14090, "14090.dem")
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(peakMemory)
    ->ArgNames({"MB", "whole"})
    ->Args({32, 0})
    ->Args({300, 0})
    ->Args({300, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(mapNameOnly)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--parse-demo") == 0)
    return parseInChild(argv[2], std::strcmp(argv[3], "whole") == 0);
  writeMatchForReference();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

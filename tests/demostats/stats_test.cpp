// Demo statistics from the game's folders: map names and folders, the
// candidate demos, a real demo with grafted events read end to end, and the
// cache's searches under a fake clock (files still written, one search at a
// time, remembered misses).
#include "demostats/stats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "common/files.h"
#include "demo_graft.h"
#include "demostats/demo_file.h"
#include "support/testsupport.h"

using namespace brivo;
using namespace brivo::demostats;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sets the file's modification time to `age` before the clock's wall time.
void setAge(const fs::path& p, const Clock& clock, std::chrono::seconds age) {
  auto t = std::chrono::file_clock::from_sys(clock.wallNow() - age);
  fs::last_write_time(p, std::chrono::time_point_cast<fs::file_time_type::duration>(t));
}

}  // namespace

TEST(ShortMapName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"de_dust2", "de_dust2"},
      {"  de_nuke \n", "de_nuke"},
      {"workshop/3070284539/de_cache_b", "de_cache_b"},
      {"workshop\\123\\aim_map", "aim_map"},
      {"workshop/123/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortMapName(c.in), c.want) << c.in;
}

TEST(DemoDirs, LibrariesListingTheGameFirstThenFallbacksThenTheRest) {
  test::TempDir d;
  auto game = [](const fs::path& lib) {
    return lib / "steamapps" / "common" / "Counter-Strike Global Offensive" / "game" / "csgo";
  };
  fs::path root = d / "steam", other = d / "lib2", fallbackLib = d / "fb";
  ASSERT_TRUE(makeDirs(game(root)));
  ASSERT_TRUE(makeDirs(game(other) / "replays"));
  ASSERT_TRUE(makeDirs(game(fallbackLib)));
  ASSERT_TRUE(makeDirs(d / "missing-lib"));
  test::writeText(root / "steamapps" / "libraryfolders.vdf",
                  "\"libraryfolders\"\n{\n \"0\"\n {\n  \"path\" \"" + root.generic_string() +
                      "\"\n  \"apps\" { \"228980\" \"1\" }\n }\n \"1\"\n {\n  \"path\" \"" +
                      other.generic_string() + "\"\n  \"apps\" { \"730\" \"1\" }\n }\n}\n");
  auto dirs =
      demoDirs({root, d / "nowhere"}, {game(fallbackLib) / "cfg", game(d / "missing-lib") / "cfg"});
  std::vector<fs::path> want{game(other).lexically_normal(),
                             (game(other) / "replays").lexically_normal(),
                             game(fallbackLib).lexically_normal(), game(root).lexically_normal()};
  EXPECT_EQ(dirs, want);
}

TEST(ListDemos, DemFilesInAnyCaseNewestFirst) {
  test::TempDir d;
  FakeClock clock;
  ASSERT_TRUE(makeDirs(d / "replays" / "sub"));
  ASSERT_TRUE(makeDirs(d / "folder.dem"));
  for (auto [name, age] : {std::pair{"old.dem", 300},
                           {"new.DEM", 10},
                           {"mid.Dem", 60},
                           {"notes.txt", 1},
                           {"replays/r.dem", 30},
                           {"replays/sub/deep.dem", 5}}) {
    test::writeText(d / name, "x");
    setAge(d / name, clock, std::chrono::seconds(age));
  }
  auto files = listDemos({d.path(), d / "replays", d / "gone"});
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"new.DEM", "r.dem", "mid.Dem", "old.dem"}));
  EXPECT_EQ(clock.wallNow() - files[0].modified, 10s);
}

// The real demo with grafted kills, flashes, damage and round ends, read
// from disk as -parsedemo and the searches read it; the figures are those
// of the grafted events, worked out by hand.
TEST(DemoGraft, RealDemoWithGraftedEventsGivesTheirFigures) {
  test::TempDir d;
  auto g = test::graftedDemo();
  ASSERT_FALSE(g.bytes.empty());
  ASSERT_TRUE(writeFileAtomic(d / "match.dem", std::string(g.bytes.begin(), g.bytes.end())));
  auto log = std::make_shared<MemoryLogger>();
  auto r = demostats::parseDemoFile(d / "match.dem", *log);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(log->lines().size(), 0u) << "a grafted demo must read to its end";
  std::string human = std::to_string(g.humanSteamId);
  EXPECT_EQ(r->map, "de_nuke");
  EXPECT_EQ(r->rounds, (std::vector<demo::DemoRound>{{1, "t", "elimination"}, {2, "ct", "time"}}));
  // The human flashed a bot for 2 s (a 0.5 s flash and a team flash do not
  // count) and hit one with an HE grenade for 40 (his own grenade's damage
  // to himself does not count); the bot who assisted twice has 2 assists.
  ASSERT_EQ(r->stats.count(human), 1u);
  EXPECT_EQ(r->stats.at(human), (demo::DemoStat{1, 40, 0}));
  ASSERT_EQ(r->stats.count("0"), 1u);
  EXPECT_EQ(r->stats.at("0").assists, 2);
  EXPECT_EQ(r->kills.size(), 2u);
  EXPECT_EQ(r->kills["0|0"], (demo::DemoKill{"ak47", "0", true}));
  EXPECT_EQ(r->kills["1|0"], (demo::DemoKill{"knife", "0", false}));
  EXPECT_EQ(killsJson(*r), nlohmann::json::parse(R"({"0|0":{"w":"ak47","a":"0","f":true},
                                                     "1|0":{"w":"knife","a":"0"}})"));
}

namespace {

// The cache over a temporary game folder, with counting readers.
class DemoStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<MemoryLogger>();
    DemoStatsDeps deps;
    deps.dirs = [this] {
      ++listings;
      return std::vector<fs::path>{dir.path(), dir / "replays"};
    };
    deps.tasks = &tasks;
    deps.clock = &clock;
    deps.log = log;
    deps.broadcast = [this] { ++broadcasts; };
    deps.parse = [this](const fs::path& p) {
      ++parses;
      if (gate.valid()) gate.wait();
      return demostats::parseDemoFile(p, *log);
    };
    deps.mapName = [this](const fs::path& p) {
      ++headers;
      return demostats::demoFileMapName(p);
    };
    stats = std::make_unique<DemoStats>(std::move(deps));
  }
  void TearDown() override { tasks.stop(); }

  void put(const std::string& name, const std::vector<uint8_t>& bytes, std::chrono::seconds age) {
    ASSERT_TRUE(writeFileAtomic(dir / name, std::string(bytes.begin(), bytes.end())));
    setAge(dir / name, clock, age);
  }
  std::vector<uint8_t> fixture(const char* name) { return test::fixtureDemo(name); }

  test::TempDir dir;
  FakeClock clock;
  TaskGroup tasks;
  std::shared_ptr<MemoryLogger> log;
  std::atomic<int> parses{0}, headers{0}, broadcasts{0}, listings{0};
  std::shared_future<void> gate;
  std::unique_ptr<DemoStats> stats;
};

}  // namespace

TEST_F(DemoStatsTest, MapEndRefreshSkipsADemoStillWrittenAndTakesItLater) {
  put("older.dem", fixture("14160.dem"), 600s);  // de_dust2
  put("nuke.dem", fixture("14065.dem"), 3s);
  stats->refresh("de_nuke");
  tasks.waitIdle();
  EXPECT_EQ(stats->cached("de_nuke"), nullptr);
  EXPECT_EQ(parses, 0);

  clock.advance(4s);  // now 7 s old
  stats->refresh("workshop/1/DE_NUKE");
  tasks.waitIdle();
  auto h = stats->cached("de_nuke");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->map, "de_nuke");
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(broadcasts, 1);
  EXPECT_TRUE(log->contains("Stats démo chargées : de_nuke (0 joueurs, nuke.dem)"));
  ASSERT_NE(stats->statsCached("de_nuke"), nullptr);
  EXPECT_EQ(*stats->statsCached("de_nuke"), nlohmann::json::object());

  // Nothing newer: later refreshes read no header and parse nothing.
  int headersBefore = headers;
  for (int i = 0; i < 3; ++i) {
    clock.advance(3s);
    stats->refresh("de_nuke");
    tasks.waitIdle();
  }
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(headers, headersBefore);
  EXPECT_EQ(broadcasts, 1);

  // A newer demo of the map replaces the figures.
  auto g = test::graftedDemo();
  put("nuke2.dem", g.bytes, 10s);
  clock.advance(3s);
  stats->refresh("de_nuke");
  tasks.waitIdle();
  EXPECT_EQ(parses, 2);
  EXPECT_EQ(stats->cached("de_nuke")->rounds.size(), 2u);
  EXPECT_EQ(broadcasts, 2);
}

TEST_F(DemoStatsTest, OneSearchPerMapAtATime) {
  put("nuke.dem", fixture("14065.dem"), 60s);
  std::promise<void> open;
  gate = open.get_future().share();
  for (int i = 0; i < 20; ++i) {
    stats->refresh("de_nuke");
    stats->historyFor("de_nuke");
  }
  for (int i = 0; i < 2000 && parses == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(parses, 1);
  open.set_value();
  tasks.waitIdle();
  EXPECT_EQ(parses, 1);
}

TEST_F(DemoStatsTest, LastDemoLoadTakesTheNewestDemoWithRounds) {
  auto g = test::graftedDemo();
  put("with-rounds.dem", g.bytes, 120s);
  put("newer-no-round.dem", fixture("14065.dem"), 60s);
  put("still-written.dem", g.bytes, 2s);
  ASSERT_TRUE(makeDirs(dir / "replays"));
  put("replays/dust.dem", fixture("14160.dem"), 30s);
  EXPECT_EQ(stats->historyFor("de_nuke"), nullptr);
  tasks.waitIdle();
  auto h = stats->historyFor("de_nuke");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->rounds.size(), 2u);
  EXPECT_EQ(parses, 2);  // the newer demo without a round, then this one
  EXPECT_TRUE(log->contains("Historique démo chargé : de_nuke (2 manches, with-rounds.dem)"));
  EXPECT_EQ(broadcasts, 0);
  // Cached: asking again reads nothing.
  int seen = headers;
  EXPECT_EQ(stats->historyFor("DE_NUKE"), h);
  tasks.waitIdle();
  EXPECT_EQ(headers, seen);
}

TEST_F(DemoStatsTest, AMissIsRememberedUntilAMinutePassesOrTheDemosChange) {
  put("nuke.dem", fixture("14065.dem"), 60s);  // no round: passed over
  put("dust.dem", fixture("14160.dem"), 30s);
  EXPECT_EQ(stats->historyFor("de_nuke"), nullptr);
  tasks.waitIdle();
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(log->count("Aucune démo trouvée pour la map de_nuke."), 1u);

  // Payload builds at 20 a second for 4 s: not even a look at the folders.
  EXPECT_EQ(listings, 1);
  for (int i = 0; i < 80; ++i) {
    clock.advance(50ms);
    stats->historyFor("de_nuke");
  }
  tasks.waitIdle();
  EXPECT_EQ(listings, 1);
  // Past 5 s, one look: the same demos, so nothing is read.
  for (int i = 0; i < 40; ++i) {
    clock.advance(50ms);
    stats->historyFor("de_nuke");
  }
  tasks.waitIdle();
  EXPECT_EQ(listings, 2);
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(headers, 2);

  // After a minute the folders are searched again, but the files already
  // judged (same path and time) are not read again.
  clock.advance(61s);
  stats->historyFor("de_nuke");
  tasks.waitIdle();
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(log->count("Aucune démo trouvée pour la map de_nuke."), 1u);

  // A new demo appears: found at the next look, well before a minute.
  auto g = test::graftedDemo();
  put("match.dem", g.bytes, 20s);
  clock.advance(6s);
  stats->historyFor("de_nuke");
  tasks.waitIdle();
  auto h = stats->historyFor("de_nuke");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(parses, 2);
  EXPECT_EQ(headers, 3);
}

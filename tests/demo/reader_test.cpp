// The demo reader on the real CS2 demos kept in the fixtures, checked against
// the output of an established reader stored beside each demo.
#include "demo/reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "demo/history.h"
#include "demo/snappy.h"

using namespace brivo;
using namespace brivo::demo;

namespace {

std::vector<uint8_t> readFixture(const std::string& name) {
  std::ifstream f(std::string(BRIVO_FIXTURES_DIR) + "/cs2/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

nlohmann::json reference(const std::string& demo) {
  std::ifstream f(std::string(BRIVO_FIXTURES_DIR) + "/cs2/" + demo + ".reference.json");
  return nlohmann::json::parse(f);
}

struct Recorder : DemoSink {
  explicit Recorder(bool withEntities = false) : entities(withEntities) {}
  bool entities;
  std::vector<DemoHeader> headers;
  std::vector<std::pair<int32_t, std::string>> events;
  std::map<int, PlayerInfo> players;
  std::vector<GameRulesState> rules;
  std::map<int, PlayerControllerState> controllers;  // last state by entity
  void onHeader(const DemoHeader& h) override { headers.push_back(h); }
  void onGameEvent(const GameEvent& e) override { events.emplace_back(e.tick, e.name); }
  void onPlayerInfo(int slot, const PlayerInfo& p) override { players[slot] = p; }
  bool wantsEntities() const override { return entities; }
  void onGameRules(const GameRulesState& g) override { rules.push_back(g); }
  void onPlayerController(const PlayerControllerState& c) override { controllers[c.entity] = c; }
};

const char* kDemos[] = {"14065.dem", "14160.dem"};

}  // namespace

TEST(DemoReader, FixturesMatchTheReference) {
  for (const char* name : kDemos) {
    SCOPED_TRACE(name);
    auto bytes = readFixture(name);
    ASSERT_FALSE(bytes.empty());
    auto ref = reference(name);
    Recorder rec;
    DemoReader r(bytes, rec);
    Status s = r.run();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(r.done());
    ASSERT_EQ(rec.headers.size(), 1u);
    EXPECT_EQ(rec.headers[0].mapName, ref["header"]["map_name"].get<std::string>());
    EXPECT_EQ(rec.headers[0].serverName, ref["header"]["server_name"].get<std::string>());
    EXPECT_EQ(demoMapName(bytes), ref["header"]["map_name"].get<std::string>());

    std::set<std::string> seen;
    for (auto& [tick, n] : rec.events) seen.insert(n);
    std::set<std::string> want;
    for (auto& n : ref["game_events_present"]) want.insert(n.get<std::string>());
    EXPECT_EQ(seen, want);

    // Every game event the reference lists, at its tick. Its round_end row
    // with no winner is the initial state of the game-rules entity, not a
    // game event (see SOURCE.md), and has no counterpart here.
    for (auto& [evName, rows] : ref["events"].items()) {
      for (auto& row : rows) {
        if (evName == "round_end" && row["winner"].is_null()) continue;
        std::pair<int32_t, std::string> key{row["tick"].get<int32_t>(), evName};
        EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), key), rec.events.end())
            << evName << " at tick " << key.first;
      }
    }
    // The recording client's own entry carries a real SteamID64; bots have 0.
    ASSERT_FALSE(rec.players.empty());
    int humans = 0;
    for (auto& [slot, p] : rec.players) {
      if (p.fake)
        EXPECT_EQ(p.steamId, 0u) << p.name;
      else if (p.steamId >> 52 == 0x011)
        ++humans;  // individual account, public universe
    }
    EXPECT_GE(humans, 1);
  }
}

TEST(DemoReader, EveryTruncationEndsWithAnErrorAndAPrefixOfTheEvents) {
  for (bool entities : {false, true})
    for (const char* name : kDemos) {
      SCOPED_TRACE(name);
      SCOPED_TRACE(entities ? "with entities" : "events only");
      auto bytes = readFixture(name);
      Recorder full(entities);
      DemoReader whole(bytes, full);
      ASSERT_TRUE(whole.run());
      std::vector<size_t> cuts;
      for (size_t i = 0; i < 64; ++i) cuts.push_back(i);
      for (size_t i = 64; i < bytes.size(); i += bytes.size() / 300) cuts.push_back(i);
      cuts.push_back(bytes.size() - 1);
      for (size_t cut : cuts) {
        Recorder part(entities);
        DemoReader r(std::span<const uint8_t>(bytes.data(), cut), part);
        Status s = r.run();
        EXPECT_FALSE(s) << "cut at " << cut;
        ASSERT_LE(part.events.size(), full.events.size());
        EXPECT_TRUE(std::equal(part.events.begin(), part.events.end(), full.events.begin()))
            << "cut at " << cut;
        ASSERT_LE(part.rules.size(), full.rules.size());
        EXPECT_TRUE(std::equal(part.rules.begin(), part.rules.end(), full.rules.begin()))
            << "cut at " << cut;
        EXPECT_LE(r.offset(), cut);
        // The header comes first: every cut after its frame still yields it.
        if (cut > 1024) {
          ASSERT_EQ(part.headers.size(), 1u) << "cut at " << cut;
          EXPECT_EQ(part.headers[0].mapName, full.headers[0].mapName);
        }
      }
    }
}

TEST(DemoReader, DamagedFilesEndWithoutCrashing) {
  // Byte flips and sized-field corruptions at pseudo-random places; under
  // the sanitizers this also checks every read stays in bounds.
  std::mt19937 rng(23);
  for (const char* name : kDemos) {
    auto clean = readFixture(name);
    int failures = 0;
    for (int i = 0; i < 150; ++i) {
      auto bytes = clean;
      std::uniform_int_distribution<size_t> at(0, bytes.size() - 1);
      for (int k = 0; k < 1 + i % 8; ++k) bytes[at(rng)] ^= uint8_t(1 + rng() % 255);
      DemoHistory h;
      Status s = parseDemoHistory(bytes, h);
      if (!s) ++failures;
    }
    EXPECT_GT(failures, 0) << name << ": no damage was ever noticed";
  }
}

TEST(Snappy, RejectsMalformedBlocks) {
  struct Case {
    std::vector<uint8_t> in;
    const char* why;
  };
  std::string out;
  const Case cases[] = {
      {{0x05, 0x10, 'a', 'b', 'c', 'd', 'e'}, "valid literal of 5"},
      {{0xff, 0xff, 0xff, 0x7f, 0x00}, "declared length far beyond the input"},
      {{0x04, 0x0c, 'a', 'b'}, "literal longer than the input"},
      {{0x04, 0x01, 0x00}, "copy before any output"},
      {{0x08, 0x00, 'a', 0x05, 0x02}, "copy offset past the output"},
      {{0x06, 0x04, 'a', 'b'}, "block shorter than declared"},
  };
  EXPECT_TRUE(snappyUncompress(cases[0].in, out, 1 << 20));
  EXPECT_EQ(out, "abcde");
  for (size_t i = 1; i < std::size(cases); ++i)
    EXPECT_FALSE(snappyUncompress(cases[i].in, out, 1 << 20)) << cases[i].why;
  // An overlapping copy repeats a run: "ab" then copy 6 at offset 2.
  std::vector<uint8_t> run{0x08, 0x04, 'a', 'b', 0x16, 0x02, 0x00};
  ASSERT_TRUE(snappyUncompress(run, out, 1 << 20));
  EXPECT_EQ(out, "abababab");
}

TEST(DemoReader, EntitiesDecodeToTheEndWithTheGameRulesAndControllers) {
  for (const char* name : kDemos) {
    SCOPED_TRACE(name);
    auto bytes = readFixture(name);
    Recorder rec(true);
    DemoReader r(bytes, rec);
    Status s = r.run();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(r.done());
    // Both recordings start after the match began, in its first round. The
    // round-end counter already shows the "game commencing" end (reason
    // 16, no winner) on the first tick: the round_end row the reference
    // reports at tick 1 with no winner is that value (see SOURCE.md).
    ASSERT_FALSE(rec.rules.empty());
    EXPECT_EQ(rec.rules.front().tick, 1);
    const GameRulesState& g = rec.rules.back();
    EXPECT_FALSE(g.warmup);
    EXPECT_EQ(g.roundsPlayed, 0);
    EXPECT_TRUE(g.hasRoundEndCount);
    EXPECT_EQ(g.roundEndCount, 1);
    EXPECT_EQ(g.winReason, 16);
    EXPECT_NE(g.winner, kTeamT);
    EXPECT_NE(g.winner, kTeamCT);
    // Ten players and the recorder; each controller's SteamID64 is its
    // user-info entry's (slot = entity - 1), bots having none.
    ASSERT_GE(rec.controllers.size(), 11u);
    std::map<int, int> perTeam;
    int matched = 0;
    for (auto& [entity, c] : rec.controllers) {
      ++perTeam[c.team];
      auto info = rec.players.find(entity - 1);
      ASSERT_NE(info, rec.players.end()) << "controller " << entity;
      EXPECT_EQ(c.steamId, info->second.steamId) << "controller " << entity;
      if (c.steamId) ++matched;
    }
    EXPECT_GE(matched, 1);
    EXPECT_EQ(perTeam[kTeamT], 5);
    EXPECT_EQ(perTeam[kTeamCT], 5);
  }
}

TEST(DemoReader, EntityLimitsEndTheParseWithAnErrorAndWhatCameBefore) {
  struct Case {
    DemoLimits limits;
    const char* message;
  };
  auto with = [](auto set) {
    DemoLimits l;
    set(l);
    return l;
  };
  const Case cases[] = {
      {with([](DemoLimits& l) { l.maxFieldPaths = 8; }), "trop de champs"},
      {with([](DemoLimits& l) { l.maxSymbols = 100; }), "tables d'envoi démesurées"},
      {with([](DemoLimits& l) { l.maxFields = 100; }), "tables d'envoi démesurées"},
      {with([](DemoLimits& l) { l.maxClasses = 10; }), "classe d'entité hors limites"},
      {with([](DemoLimits& l) { l.maxEntityIndex = 64; }), "entit"},
      {with([](DemoLimits& l) { l.maxBaselines = 1000; }), "lignes de base"},
  };
  auto bytes = readFixture("14065.dem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Recorder rec(true);
    DemoReader r(bytes, rec, c.limits);
    Status s = r.run();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.message), std::string::npos) << s.error().message();
    EXPECT_EQ(rec.headers.size(), 1u);
    EXPECT_TRUE(r.done());
  }
}

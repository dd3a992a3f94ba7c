// The demo reader on the real CS2 demos kept in the fixtures, checked against
// the output of an established reader stored beside each demo.
#include "demo/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// Two competitive recordings and a deathmatch, whose game rules point to
// their mode's rules through a polymorphic pointer.
const char* kDemos[] = {"14065.dem", "14160.dem", "14090.dem"};

// A file handed over in pieces of at most `piece` bytes, as a file read
// from disk would be.
struct Pieces : DemoInput {
  Pieces(std::span<const uint8_t> d, size_t piece) : d(d), piece(piece) {}
  std::span<const uint8_t> d;
  size_t piece, at = 0;
  Result<size_t> read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), piece, d.size() - at});
    std::copy_n(d.begin() + std::ptrdiff_t(at), n, out.begin());
    at += n;
    return n;
  }
};

struct Frame {
  size_t at, end;
  uint32_t cmd;  // without the compression flag
};

// The frames of a demo, walked with no help from the reader.
std::vector<Frame> frames(const std::vector<uint8_t>& d) {
  std::vector<Frame> out;
  size_t p = 16;
  auto varint = [&d, &p] {
    uint32_t v = 0;
    for (int shift = 0; p < d.size(); shift += 7) {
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
    out.push_back({at, p, cmd});
    if (cmd == 0) break;
  }
  return out;
}

void varint(std::vector<uint8_t>& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(uint8_t(v | 0x80));
  out.push_back(uint8_t(v));
}

struct Bits {
  std::vector<uint8_t> out;
  size_t n = 0;
  void put(uint64_t v, int count) {
    for (int i = 0; i < count; ++i, ++n) {
      if (n % 8 == 0) out.push_back(0);
      if (v >> i & 1) out.back() |= uint8_t(1u << (n % 8));
    }
  }
  void ubitvar(uint32_t v) {  // the 28-bit form fits every value
    put((v & 15) | 48, 6);
    put(v >> 4, 28);
  }
};

// The demo with one more packet frame before frame `before`: an entities
// message updating an entity that was never created.
std::vector<uint8_t> withBadEntities(const std::vector<uint8_t>& d, const Frame& before) {
  Bits data;
  data.ubitvar(16000);  // entity 16000
  data.put(0, 2);       // an update
  std::vector<uint8_t> msg;
  varint(msg, 2 << 3);
  varint(msg, 1);
  varint(msg, 7 << 3 | 2);
  varint(msg, data.out.size());
  msg.insert(msg.end(), data.out.begin(), data.out.end());
  Bits stream;
  stream.ubitvar(55);
  for (uint8_t c : [&] {
         std::vector<uint8_t> n;
         varint(n, msg.size());
         return n;
       }())
    stream.put(c, 8);
  for (uint8_t c : msg) stream.put(c, 8);
  std::vector<uint8_t> packet;
  varint(packet, 3 << 3 | 2);
  varint(packet, stream.out.size());
  packet.insert(packet.end(), stream.out.begin(), stream.out.end());
  std::vector<uint8_t> frame;
  varint(frame, 7);
  varint(frame, 1);
  varint(frame, packet.size());
  frame.insert(frame.end(), packet.begin(), packet.end());
  std::vector<uint8_t> out(d.begin(), d.begin() + std::ptrdiff_t(before.at));
  out.insert(out.end(), frame.begin(), frame.end());
  out.insert(out.end(), d.begin() + std::ptrdiff_t(before.at), d.end());
  // The final index moved as much.
  uint32_t index;
  std::memcpy(&index, out.data() + 8, 4);
  index += uint32_t(frame.size());
  std::memcpy(out.data() + 8, &index, 4);
  return out;
}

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
    // The reference lists the bullets' effect message (sent beside the game
    // events, not as one) as "fire_bullets"; the reader has no use for it.
    want.erase("fire_bullets");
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

TEST(DemoReader, EveryTruncationIsToldAsSuchWithAPrefixOfTheEvents) {
  // Cut anywhere (in the file header, a frame's head or body, at a frame's
  // end, after the stop), read whole or in pieces, with entities or not.
  struct Mode {
    bool entities;
    size_t piece;  // 0: whole in memory
  };
  for (Mode mode : {Mode{false, 0}, Mode{true, 0}, Mode{true, 1000}})
    for (const char* name : kDemos) {
      bool entities = mode.entities;
      size_t piece = mode.piece;

      SCOPED_TRACE(name);
      SCOPED_TRACE(entities ? "with entities" : "events only");
      SCOPED_TRACE(piece ? "in pieces" : "in memory");
      auto bytes = readFixture(name);
      Recorder full(entities);
      DemoReader whole(bytes, full);
      ASSERT_TRUE(whole.run());
      std::vector<size_t> cuts;
      for (size_t i = 1; i < 64; ++i) cuts.push_back(i);
      for (size_t i = 64; i < bytes.size(); i += bytes.size() / 300) cuts.push_back(i);
      // Around the frames of the start, the full update and the end.
      auto fs = frames(bytes);
      for (size_t i = 0; i < fs.size(); ++i)
        if (i < 24 || fs[i].cmd == 13 || i + 3 >= fs.size())
          cuts.insert(cuts.end(), {fs[i].at, fs[i].at + 1, fs[i].end - 1});
      cuts.push_back(bytes.size() - 1);
      for (size_t cut : cuts) {
        std::span<const uint8_t> part(bytes.data(), cut);
        Recorder rec(entities);
        Pieces in(part, piece);
        auto r =
            piece ? std::make_unique<DemoReader>(in, rec) : std::make_unique<DemoReader>(part, rec);
        Status s = r->run();
        ASSERT_FALSE(s) << "cut at " << cut;
        EXPECT_EQ(
            s.error().message().rfind("démo tronquée à " + std::to_string(cut) + " octets", 0), 0u)
            << "cut at " << cut << ": " << s.error().message();
        ASSERT_LE(rec.events.size(), full.events.size());
        EXPECT_TRUE(std::equal(rec.events.begin(), rec.events.end(), full.events.begin()))
            << "cut at " << cut;
        ASSERT_LE(rec.rules.size(), full.rules.size());
        EXPECT_TRUE(std::equal(rec.rules.begin(), rec.rules.end(), full.rules.begin()))
            << "cut at " << cut;
        EXPECT_LE(r->offset(), cut);
        // The header comes first: every cut after its frame still yields it.
        if (cut > 1024) {
          ASSERT_EQ(rec.headers.size(), 1u) << "cut at " << cut;
          EXPECT_EQ(rec.headers[0].mapName, full.headers[0].mapName);
        }
      }
    }
}

TEST(DemoReader, NotADemo) {
  const std::vector<std::vector<uint8_t>> cases = {{},
                                                   {'P', 'K', 3, 4},
                                                   std::vector<uint8_t>(64, 'x'),
                                                   {'P', 'B', 'D', 'E', 'M', 'S', '2', '!'}};
  for (const auto& c : cases) {
    Recorder rec;
    DemoReader r(c, rec);
    Status s = r.run();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "pas une démo CS2 (signature PBDEMS2 absente)");
  }
}

TEST(DemoReader, AFileReadInPiecesGivesWhatItGivesWhole) {
  for (const char* name : kDemos) {
    SCOPED_TRACE(name);
    auto bytes = readFixture(name);
    Recorder whole(true);
    ASSERT_TRUE(DemoReader(bytes, whole).run());
    for (size_t piece : {size_t(1), size_t(13), size_t(4096), size_t(1) << 20}) {
      SCOPED_TRACE(piece);
      Recorder rec(true);
      Pieces in(bytes, piece);
      DemoReader r(in, rec);
      Status s = r.run();
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(r.offset(), bytes.size());
      EXPECT_EQ(rec.events, whole.events);
      EXPECT_EQ(rec.rules, whole.rules);
      EXPECT_EQ(rec.controllers, whole.controllers);
      EXPECT_EQ(rec.players.size(), whole.players.size());
    }
  }
}

TEST(DemoReader, EntitiesChangeNoEventAndDecodeToTheEnd) {
  for (const char* name : kDemos) {
    SCOPED_TRACE(name);
    auto bytes = readFixture(name);
    Recorder plain(false), rec(true);
    ASSERT_TRUE(DemoReader(bytes, plain).run());
    DemoReader r(bytes, rec);
    Status s = r.run();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(r.entitiesLost());
    EXPECT_EQ(rec.events, plain.events);
    EXPECT_FALSE(rec.rules.empty());
    EXPECT_FALSE(rec.controllers.empty());
  }
}

TEST(DemoReader, AnEntityErrorKeepsTheEventsAndIsToldOnce) {
  // A bad entities message before the full update of the first tick, whose
  // entities take over; or before the end, with no full update after it.
  for (const char* name : kDemos)
    for (bool beforeFullUpdate : {true, false}) {
      SCOPED_TRACE(name);
      SCOPED_TRACE(beforeFullUpdate ? "before the full update" : "before the end");
      auto clean = readFixture(name);
      auto fs = frames(clean);
      auto full = std::find_if(fs.begin(), fs.end(), [](const Frame& f) { return f.cmd == 13; });
      ASSERT_NE(full, fs.end());
      ASSERT_GE(fs.size(), 2u);
      auto bytes = withBadEntities(clean, beforeFullUpdate ? *full : fs[fs.size() - 2]);
      Recorder want(true), rec(true);
      ASSERT_TRUE(DemoReader(clean, want).run());
      DemoReader r(bytes, rec);
      Status s = r.run();
      ASSERT_FALSE(s);
      const std::string& m = s.error().message();
      EXPECT_EQ(m.rfind("entités abandonnées à la trame de l'octet", 0), 0u) << m;
      EXPECT_NE(m.find("mise à jour d'une entité inconnue (16000)"), std::string::npos) << m;
      EXPECT_TRUE(r.done());
      EXPECT_EQ(rec.events, want.events);
      EXPECT_EQ(rec.players.size(), want.players.size());
      EXPECT_EQ(rec.headers.size(), 1u);
      EXPECT_EQ(r.entitiesLost(), !beforeFullUpdate);
      ASSERT_FALSE(rec.rules.empty());
      if (beforeFullUpdate) {
        EXPECT_EQ(rec.rules.back(), want.rules.back());
        EXPECT_EQ(rec.controllers, want.controllers);
      }
      // Cut short as well, the demo tells its truncation and the entities' loss.
      Recorder cut(true);
      Status c = DemoReader(std::span<const uint8_t>(bytes.data(), bytes.size() - 1), cut).run();
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message().rfind("démo tronquée", 0), 0u) << c.error().message();
      EXPECT_NE(c.error().message().find("entités abandonnées"), std::string::npos);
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
  for (const char* name : {"14065.dem", "14160.dem"}) {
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

TEST(DemoReader, EntityLimitsDropTheEntitiesNotTheEvents) {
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
  Recorder plain;
  ASSERT_TRUE(DemoReader(bytes, plain).run());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Recorder rec(true);
    DemoReader r(bytes, rec, c.limits);
    Status s = r.run();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.message), std::string::npos) << s.error().message();
    EXPECT_EQ(rec.headers.size(), 1u);
    EXPECT_EQ(rec.events, plain.events);
    EXPECT_TRUE(r.done());
  }
}

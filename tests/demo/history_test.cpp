// Statistics, kills and rounds from game events, fed as the reader would
// deliver them (user info by slot, team changes, then the match's events).
#include "demo/history.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

using namespace brivo;
using namespace brivo::demo;

namespace {

using Arg = std::pair<std::string, EventValue>;

Arg I(std::string k, int64_t v) {
  EventValue e;
  e.kind = EventValue::Kind::Int;
  e.number = double(v);
  return {std::move(k), e};
}
Arg F(std::string k, double v) {
  EventValue e;
  e.kind = EventValue::Kind::Float;
  e.number = v;
  return {std::move(k), e};
}
Arg B(std::string k, bool v) {
  EventValue e;
  e.kind = EventValue::Kind::Bool;
  e.number = v ? 1 : 0;
  return {std::move(k), e};
}
Arg S(std::string k, std::string v) {
  EventValue e;
  e.kind = EventValue::Kind::Text;
  e.text = std::move(v);
  return {std::move(k), e};
}

GameEvent ev(std::string name, std::vector<Arg> keys = {}) {
  GameEvent e;
  e.name = std::move(name);
  e.keys = std::move(keys);
  return e;
}

// Slots 1-2 play T, 3-4 CT; SteamID64 = 76561198000000000 + slot.
constexpr uint64_t kBase = 76561198000000000ull;
std::string sid(int slot) { return std::to_string(kBase + uint64_t(slot)); }

GameEvent death(int victim, int killer, int assister, bool flash, std::string weapon) {
  return ev("player_death", {I("userid", victim), I("attacker", killer), I("assister", assister),
                             B("assistedflash", flash), S("weapon", std::move(weapon))});
}
GameEvent blind(int player, int attacker, double seconds) {
  return ev("player_blind",
            {I("userid", player), I("attacker", attacker), F("blind_duration", seconds)});
}
GameEvent hurt(int player, int attacker, std::string weapon, int dmg) {
  return ev("player_hurt", {I("userid", player), I("attacker", attacker),
                            S("weapon", std::move(weapon)), I("dmg_health", dmg)});
}
GameEvent roundEnd(int winner, int reason) {
  return ev("round_end", {I("winner", winner), I("reason", reason)});
}
GameEvent matchStart() { return ev("round_announce_match_start"); }

DemoHistory play(const std::vector<GameEvent>& events) {
  DemoHistoryBuilder b;
  DemoEventTranslator t(b);
  DemoHeader h;
  h.mapName = "de_nuke";
  t.onHeader(h);
  for (int slot = 1; slot <= 4; ++slot) {
    PlayerInfo p;
    p.steamId = kBase + uint64_t(slot);
    t.onPlayerInfo(slot, p);
    t.onGameEvent(ev("player_team", {I("userid", slot), I("team", slot <= 2 ? kTeamT : kTeamCT)}));
  }
  for (const auto& e : events) t.onGameEvent(e);
  return b.take();
}

struct Case {
  const char* what;
  std::vector<GameEvent> events;
  std::vector<DemoRound> rounds;
  std::map<std::string, DemoStat> stats;
  std::map<std::string, DemoKill> kills;
};

}  // namespace

TEST(DemoHistory, EdgeCases) {
  const Case cases[] = {
      {"warm-up and a restart before the match start are forgotten",
       {ev("round_announce_warmup"), death(3, 1, 2, false, "ak47"), roundEnd(kTeamT, 9),
        blind(3, 1, 3.0), ev("begin_new_match"), roundEnd(kTeamCT, 8), matchStart(),
        roundEnd(kTeamCT, 12)},
       {{1, "ct", "time"}},
       {},
       {}},
      {"knife kill in the second round with a flash assist",
       {matchStart(), roundEnd(kTeamT, 9), death(3, 1, 2, true, "knife_t")},
       {{1, "t", "elimination"}},
       {{sid(2), {0, 0, 1}}},
       {{"1|" + sid(3), {"knife", sid(2), true}}}},
      {"world damage adds the assist but no kill",
       {matchStart(), death(3, 0x7fff, 2, false, "world")},
       {},
       {{sid(2), {0, 0, 1}}},
       {}},
      {"kills during the warm-up after the start are ignored",
       {matchStart(), ev("round_announce_warmup"), death(3, 1, 2, false, "awp"), ev("warmup_end"),
        death(4, 1, -1, false, "weapon_awp")},
       {},
       {},
       {{"0|" + sid(4), {"awp", "", false}}}},
      {"a later kill with the same key replaces the earlier one",
       {matchStart(), death(3, 1, -1, false, "deagle"), death(3, 2, 1, false, "hegrenade")},
       {},
       {{sid(1), {0, 0, 1}}},
       {{"0|" + sid(3), {"hegrenade", sid(1), false}}}},
      {"short and team flashes do not count, a long enemy flash does",
       {matchStart(), blind(3, 1, 0.8), blind(2, 1, 2.0), blind(4, 1, 0.9), blind(3, 2, 1.5)},
       {},
       {{sid(1), {1, 0, 0}}, {sid(2), {1, 0, 0}}},
       {}},
      {"self and team HE damage do not count, enemy HE and fire do",
       {matchStart(), hurt(1, 1, "hegrenade", 40), hurt(2, 1, "hegrenade", 30),
        hurt(3, 1, "hegrenade", 57), hurt(4, 1, "inferno", 8), hurt(4, 1, "ak47", 27),
        hurt(1, 3, "incgrenade", 12)},
       {},
       {{sid(1), {0, 65, 0}}, {sid(3), {0, 12, 0}}},
       {}},
      {"round ends by reason; a draw adds no round",
       {matchStart(), roundEnd(kTeamT, 1), roundEnd(kTeamCT, 7), roundEnd(kTeamCT, 12),
        roundEnd(1, 10), roundEnd(kTeamT, 9)},
       {{1, "t", "bomb"}, {2, "ct", "defuse"}, {3, "ct", "time"}, {4, "t", "elimination"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DemoHistory h = play(c.events);
    EXPECT_EQ(h.map, "de_nuke");
    EXPECT_EQ(h.rounds, c.rounds);
    EXPECT_EQ(h.stats, c.stats);
    EXPECT_EQ(h.kills, c.kills);
  }
}

TEST(DemoHistory, WeaponIconsFollowTheEquipmentTable) {
  struct W {
    const char* event;
    int type;
    const char* icon;
  };
  const W table[] = {{"glock", 2, "glock"},
                     {"weapon_usp_silencer", 9, "usp_silencer"},
                     {"mp5sd", 107, "mp5sd"},
                     {"negev", 206, "negev"},
                     {"m4a1_silencer", 305, "m4a1_silencer"},
                     {"g3sg1", 311, "g3sg1"},
                     {"taser", 401, "taser"},
                     {"knife_karambit", 405, "knife"},
                     {"bayonet", 405, "knife"},
                     {"molotov", 502, "molotov"},
                     {"incgrenade", 503, "incgrenade"},
                     {"hegrenade", 506, "hegrenade"},
                     {"world", 0, ""},
                     {"trigger_hurt", 0, ""}};
  for (const auto& w : table) {
    EXPECT_EQ(weaponEquipment(w.event), w.type) << w.event;
    EXPECT_EQ(weaponIcon(w.type), w.icon) << w.event;
  }
  for (int t : {414, 417, 418, 419}) EXPECT_EQ(weaponIcon(t), "knife");
  EXPECT_EQ(weaponIcon(402), "");
}

TEST(DemoHistory, JsonDumpLeavesOutEmptyAssistAndFalseFlash) {
  DemoHistory h = play({matchStart(), roundEnd(kTeamCT, 12), death(3, 1, -1, false, "ak47"),
                        death(4, 1, 2, true, "awp")});
  auto j = nlohmann::json::parse(demoHistoryJson(h));
  EXPECT_EQ(j["map"], "de_nuke");
  EXPECT_EQ(j["count"], 1);
  EXPECT_EQ(j["rounds"][0], (nlohmann::json{{"n", 1}, {"side", "ct"}, {"how", "time"}}));
  EXPECT_EQ(j["kills"]["1|" + sid(3)], (nlohmann::json{{"w", "ak47"}}));
  EXPECT_EQ(j["kills"]["1|" + sid(4)], (nlohmann::json{{"w", "awp"}, {"a", sid(2)}, {"f", true}}));
  EXPECT_EQ(j["stats"][sid(2)], (nlohmann::json{{"blinded", 0}, {"utilDmg", 0}, {"assists", 1}}));
  EXPECT_EQ(demoHistoryJson(h).substr(0, 4), "{\n  ");
}

namespace {

// One thing the reader delivers: a game event, a game-rules state or a
// player controller, in the order of the demo.
struct Step {
  std::optional<GameEvent> event;
  std::optional<GameRulesState> rules;
  std::optional<PlayerControllerState> controller;
};

Step E(int32_t tick, GameEvent e) {
  e.tick = tick;
  return {std::move(e), std::nullopt, std::nullopt};
}
Step R(int32_t tick, int count, int reason, int winner, int played, bool warmup = false) {
  GameRulesState g;
  g.tick = tick;
  g.warmup = warmup;
  g.roundsPlayed = played;
  g.hasRoundEndCount = true;
  g.roundEndCount = count;
  g.winReason = reason;
  g.winner = winner;
  return {std::nullopt, g, std::nullopt};
}
Step C(int slot, int team) {
  return {std::nullopt, std::nullopt,
          PlayerControllerState{slot + 1, team, kBase + uint64_t(slot)}};
}

// User info for slots 1-4 and no team events: teams come from controllers.
DemoHistory playSteps(const std::vector<Step>& steps) {
  DemoHistoryBuilder b;
  DemoEventTranslator t(b);
  EXPECT_TRUE(t.wantsEntities());
  for (int slot = 1; slot <= 4; ++slot) {
    PlayerInfo p;
    p.steamId = kBase + uint64_t(slot);
    t.onPlayerInfo(slot, p);
  }
  for (const auto& s : steps) {
    if (s.event) t.onGameEvent(*s.event);
    if (s.rules) t.onGameRules(*s.rules);
    if (s.controller) t.onPlayerController(*s.controller);
  }
  t.finish();
  return b.take();
}

}  // namespace

TEST(DemoHistory, RoundEndsFromTheGameRulesWhenTheDemoHasNoRoundEndEvent) {
  struct StepCase {
    const char* what;
    std::vector<Step> steps;
    std::vector<DemoRound> rounds;
    std::map<std::string, DemoStat> stats;
    std::map<std::string, DemoKill> kills;
  };
  const StepCase cases[] = {
      {"the counter's first value ends no round",
       {R(1, 5, 9, kTeamT, 4), R(2, 5, 9, kTeamT, 4)},
       {},
       {},
       {}},
      {"each step of the counter ends one round with its reason and winner; a draw none",
       {R(1, 1, 16, 1, 0), R(100, 2, 9, kTeamT, 1), R(200, 3, 7, kTeamCT, 2),
        R(300, 4, 12, kTeamCT, 3), R(400, 5, 1, kTeamT, 4), R(500, 6, 10, 1, 5)},
       {{1, "t", "elimination"}, {2, "ct", "defuse"}, {3, "ct", "time"}, {4, "t", "bomb"}},
       {},
       {}},
      {"round_end events count once, before or after the counter in their tick",
       {R(1, 1, 16, 1, 0), R(100, 2, 9, kTeamT, 1), E(100, roundEnd(kTeamT, 9)),
        E(200, roundEnd(kTeamCT, 7)), R(200, 3, 7, kTeamCT, 2), R(300, 4, 1, kTeamT, 3)},
       {{1, "t", "elimination"}, {2, "ct", "defuse"}},
       {},
       {}},
      {"a round_end event a few ticks after the counter's step tells the same round",
       {R(1, 1, 16, 1, 0), R(100, 2, 9, kTeamT, 1), R(101, 2, 9, kTeamT, 1),
        E(102, ev("cs_round_final_beep")), E(103, roundEnd(kTeamT, 9)), R(300, 3, 7, kTeamCT, 2),
        E(300, roundEnd(kTeamCT, 7))},
       {{1, "t", "elimination"}, {2, "ct", "defuse"}},
       {},
       {}},
      {"a round ended just before the match starts again stays with the old match",
       {R(1, 1, 16, 1, 0), R(100, 2, 9, kTeamT, 1), E(110, ev("begin_new_match")),
        R(400, 3, 7, kTeamCT, 1)},
       {{1, "ct", "defuse"}},
       {},
       {}},
      {"warm-up and rounds played from the game rules key the kills",
       {R(1, 1, 16, 1, 0, true), E(10, death(3, 1, -1, false, "ak47")), R(50, 1, 16, 1, 0),
        E(60, death(3, 1, -1, false, "awp")), R(100, 2, 9, kTeamT, 1),
        E(150, death(4, 2, -1, false, "deagle"))},
       {{1, "t", "elimination"}},
       {},
       {{"0|" + sid(3), {"awp", "", false}}, {"1|" + sid(4), {"deagle", "", false}}}},
      {"teams from the player controllers",
       {C(1, kTeamT), C(2, kTeamT), C(3, kTeamCT), C(4, kTeamCT), E(10, blind(3, 1, 2.0)),
        E(11, blind(2, 1, 2.0)), E(12, hurt(4, 2, "hegrenade", 30))},
       {},
       {{sid(1), {1, 0, 0}}, {sid(2), {0, 30, 0}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DemoHistory h = playSteps(c.steps);
    EXPECT_EQ(h.rounds, c.rounds);
    EXPECT_EQ(h.stats, c.stats);
    EXPECT_EQ(h.kills, c.kills);
  }
}

TEST(DemoHistory, FixturesGiveNoRoundFromTheCountersFirstValue) {
  for (const char* name : {"14065.dem", "14160.dem"}) {
    std::ifstream f(std::string(BRIVO_FIXTURES_DIR) + "/cs2/" + name, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    ASSERT_FALSE(bytes.empty()) << name;
    DemoHistory h;
    Status s = parseDemoHistory(bytes, h);
    EXPECT_TRUE(s) << name << ": " << s.error().message();
    EXPECT_TRUE(h.rounds.empty()) << name;
  }
}

TEST(DemoHistory, TheDeathmatchDemoGivesItsTwoKills) {
  // A deathmatch on cs_italy: its game rules carry the mode's own through a
  // polymorphic pointer. Its two kills, before any round's end: a player
  // with the Galil, a bot (SteamID64 0) with the AK-47 (see SOURCE.md).
  std::ifstream f(std::string(BRIVO_FIXTURES_DIR) + "/cs2/14090.dem", std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
  ASSERT_FALSE(bytes.empty());
  DemoHistory h;
  Status s = parseDemoHistory(bytes, h);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(h.map, "cs_italy");
  EXPECT_TRUE(h.rounds.empty());
  const std::map<std::string, DemoKill> want = {{"0|76561197966986733", {"galilar", "", false}},
                                                {"0|0", {"ak47", "", false}}};
  EXPECT_EQ(h.kills, want);
}

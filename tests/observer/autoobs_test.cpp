// The automatic observer's decisions, from synthetic game-state documents.
#include "observer/autoobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "observer/runner.h"

using namespace brivo;
using namespace brivo::observer;
using namespace std::chrono_literals;

namespace {

struct P {
  std::string id, name, team;
  int slot;
  double health = 100, roundKills = 0, matchKills = 0;
  std::string pos, fwd = "1, 0, 0", weapon = "Rifle";
};

json doc(const std::vector<P>& ps, const std::string& phase = "live", int observed = -1,
         double observedHealth = 100, json bomb = nullptr) {
  json all = json::object();
  for (const P& p : ps) {
    json w = {{"weapon_0", {{"type", p.weapon}, {"state", "active"}}}};
    all[p.id] = {{"name", p.name},
                 {"observer_slot", p.slot},
                 {"team", p.team},
                 {"state", {{"health", p.health}, {"round_kills", p.roundKills}}},
                 {"match_stats", {{"kills", p.matchKills}}},
                 {"weapons", w}};
    if (!p.pos.empty()) all[p.id]["position"] = p.pos;
    if (!p.fwd.empty()) all[p.id]["forward"] = p.fwd;
  }
  json d = {{"allplayers", all}, {"phase_countdowns", {{"phase", phase}}}};
  if (observed >= 0)
    d["player"] = {{"observer_slot", observed}, {"state", {{"health", observedHealth}}}};
  if (!bomb.is_null()) d["bomb"] = bomb;
  return d;
}

// A CT aiming at a T 300 units away who looks elsewhere; a T far off.
std::vector<P> duel() {
  return {{"1", "ace", "CT", 1, 100, 0, 0, "0, 0, 0", "1, 0, 0"},
          {"2", "bob", "T", 2, 100, 0, 0, "300, 0, 0", "1, 0, 0"},
          {"3", "cid", "T", 3, 100, 0, 0, "5000, 5000, 0", "1, 0, 0"},
          {"4", "dan", "CT", 4, 100, 0, 0, "-5000, 0, 0", "1, 0, 0"}};
}

// A CT 1500 units from a T who faces across: a lesser chance (total 45-90).
std::vector<P> mild() {
  return {{"1", "ace", "CT", 1, 100, 0, 0, "0, 0, 0", "1, 0, 0"},
          {"2", "bob", "T", 2, 100, 0, 0, "1500, 0, 0", "0, 1, 0"},
          {"4", "dan", "CT", 4, 100, 0, 0, "-5000, 0, 0", "0, 1, 0"}};
}

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(10);

std::string show(const std::optional<AoSwitch>& s) {
  return s ? std::to_string(s->slot) + " " + s->name + " (" + s->reason + ")" : "-";
}

}  // namespace

TEST(AutoObserver, DecisionTable) {
  struct Step {
    Clock::duration at;
    json state;
    std::string expected;  // "slot name (reason)" or "-"
    bool switchedAfter = true;
  };
  std::vector<P> kill1 = duel(), kill2 = duel();
  kill1[0].roundKills = 1;                           // ace kills
  kill2[0].roundKills = 1, kill2[2].roundKills = 2;  // ace 1, cid 2: cid has more
  std::vector<P> deadKiller = kill2;
  deadKiller[2].health = 0;  // cid dies after his kills: never chosen
  std::vector<P> aceDown = mild();
  aceDown[0].health = 0;  // the observed player, ace, is dead
  json planting = {{"state", "planting"}, {"player", "2"}};
  json planted = {{"state", "planted"}};
  json defusing = {{"state", "defusing"}, {"player", "1"}};
  json defusing2 = {{"state", "defusing"}, {"player", "2"}};
  std::vector<std::pair<std::string, std::vector<Step>>> tables = {
      {"observed player dies: switch at once, even right after a switch",
       {{0s, doc(duel(), "live", 2), "1 ace (duel imminent)"},
        {200ms, doc(aceDown, "live", 1, 0), "2 bob (joueur observé éliminé)"}}},
      {"a duel about to happen switches 1.2 s after the last switch, not 0.5 s",
       {{0s, doc(duel(), "live", 4), "1 ace (duel imminent)"},
        {500ms, doc(duel(), "live", 4), "-"},
        {1200ms, doc(duel(), "live", 4), "1 ace (duel imminent)"}}},
      {"a lesser chance waits 3.5 s after the last switch",
       {{0s, doc(duel(), "live", 4), "1 ace (duel imminent)"},
        {1200ms, doc(mild(), "live", 4), "-"},
        {3600ms, doc(mild(), "live", 4), "1 ace (action probable)"}}},
      {"two killers: the one with more round kills; a dead killer is not chosen",
       {{0s, doc(duel(), "live", 4), "1 ace (duel imminent)"},
        {100ms, doc(kill2, "live", 4), "3 cid (kill)"}}},
      {"a killer who died is passed over",
       {{0s, doc(duel(), "live", 4), "1 ace (duel imminent)"},
        {100ms, doc(deadKiller, "live", 4), "1 ace (kill)"}}},
      {"a bomb plant reported many times switches once; a later defuse switches",
       {{0s, doc(duel(), "bomb", 1, 100, planting), "2 bob (plant de la bombe)"},
        {100ms, doc(duel(), "bomb", 2, 100, planting), "-"},
        {5s, doc(duel(), "bomb", 2, 100, planted), "1 ace (duel imminent)"},
        {5100ms, doc(duel(), "defuse", 1, 100, defusing), "1 ace (défuse)"},
        {5200ms, doc(duel(), "defuse", 1, 100, defusing2), "2 bob (défuse)"}}},
      {"nothing outside live, bomb and defuse without plans",
       {{0s, doc(kill1, "over", 4), "-"}, {100ms, doc(duel(), "freezetime", 4), "-"}}},
  };
  for (const auto& [name, steps] : tables) {
    SCOPED_TRACE(name);
    AutoObserverLogic logic;
    for (const Step& s : steps) {
      auto d = logic.decide(s.state, AoOptions{}, t0 + s.at);
      EXPECT_EQ(show(d), s.expected) << "at " << std::chrono::duration<double>(s.at).count();
      if (d && s.switchedAfter) logic.switched(d->slot, t0 + s.at);
    }
  }
}

TEST(AutoObserver, FreezeTimePlanShowsTheFavouredSideFirst) {
  std::vector<P> ps = {{"1", "ace", "CT", 1, 100, 0, 5},
                       {"2", "bob", "T", 2, 100, 0, 9},
                       {"3", "cid", "CT", 3, 100, 0, 12},
                       {"4", "dan", "T", 4, 100, 0, 3}};
  struct Case {
    std::string side, first, second;
  };
  for (const Case& c :
       {Case{"ct", "3 cid (plan freezetime CT (côté favorisé))", "2 bob (plan freezetime T)"},
        Case{"auto", "2 bob (plan freezetime T (côté favorisé))", "3 cid (plan freezetime CT)"}}) {
    AutoObserverLogic logic;
    AoOptions o;
    o.freezePlans = true;
    o.mapSide = c.side;
    EXPECT_EQ(show(logic.decide(doc(ps, "freezetime"), o, t0)), c.first);
    EXPECT_EQ(show(logic.decide(doc(ps, "freezetime"), o, t0 + 2s)), "-");
    EXPECT_EQ(show(logic.decide(doc(ps, "freezetime"), o, t0 + 3100ms)), c.second);
    EXPECT_EQ(show(logic.decide(doc(ps, "freezetime"), o, t0 + 9s)), "-");
  }
}

// Slots come from the game's post as any JSON number: one that no int holds
// is no slot (its conversion was undefined behaviour), so the duel that
// would pick ace picks nobody rather than a made-up slot.
TEST(AutoObserver, SlotsOutOfRangeAreNoSlot) {
  for (const char* slot : {"1e308", "-1e308", "9223372036854775808", "4294967297", "\"1\""}) {
    SCOPED_TRACE(slot);
    json d = doc(duel(), "live", 4);
    d["allplayers"]["1"]["observer_slot"] = json::parse(slot);
    d["player"]["observer_slot"] = json::parse(slot);
    AutoObserverLogic logic;
    auto sw = logic.decide(d, AoOptions{}, t0);
    EXPECT_FALSE(sw) << show(sw);
  }
  // The same duel with a fractional slot: truncated, as before.
  json d = doc(duel(), "live", 4);
  d["allplayers"]["1"]["observer_slot"] = 1.5;
  AutoObserverLogic logic;
  EXPECT_EQ(show(logic.decide(d, AoOptions{}, t0)), "1 ace (duel imminent)");
}

TEST(AutoObserver, SlotKeysAndVectors) {
  std::vector<std::pair<int, std::optional<int>>> slots = {
      {1, 2}, {9, 10}, {0, 11}, {10, std::nullopt}, {-1, std::nullopt}, {12, std::nullopt}};
  for (auto [slot, scan] : slots) EXPECT_EQ(aoSlotScan(slot), scan) << slot;
  EXPECT_TRUE(aoVec3(json(" 1.5 , -2, 3e2 ")));
  for (const char* bad : {"1, 2", "1, 2, 3, 4", "1, x, 3", "", "1,,3"})
    EXPECT_FALSE(aoVec3(json(bad))) << bad;
  EXPECT_FALSE(aoVec3(json(1)));
}

namespace {

// Records the keys the observer sends; the focus is set by the test.
class RecordingInput : public platform::GameInput {
 public:
  bool focused = true;
  std::vector<int> taps;
  bool gameFocused() override { return focused; }
  bool keyDown(platform::Key) override { return false; }
  bool tapScanCode(int scan, std::chrono::milliseconds) override {
    taps.push_back(scan);
    return true;
  }
};

json on(bool keys = true) { return {{"autoObs", true}, {"autoObsSwitch", keys}}; }

std::vector<std::string> labels(const AutoObserver& ao) {
  std::vector<std::string> out;
  json st = ao.status();
  for (const auto& a : st["actions"]) out.push_back(a["label"]);
  return out;
}

}  // namespace

// Turned on mid-round, the observer takes the kills already made as seen.
TEST(AutoObserverRunner, SeedsWhatItSawWhenTurnedOn) {
  RecordingInput in;
  AutoObserver ao(in, nullptr, nullptr);
  std::vector<P> ps = duel();
  ps[1].roundKills = 2;  // bob killed twice before the observer was on
  json s = doc(ps, "live", 1);
  ao.pass(&s, json{{"autoObs", false}}, t0);
  ao.pass(&s, on(), t0 + 80ms);
  EXPECT_TRUE(in.taps.empty());
  ps[1].roundKills = 3;
  s = doc(ps, "live", 1);
  ao.pass(&s, on(), t0 + 160ms);
  EXPECT_EQ(in.taps, std::vector<int>{3});
  EXPECT_EQ(labels(ao), std::vector<std::string>{"POV -> bob (kill)"});
  EXPECT_EQ(ao.status()["actions"][0]["done"], true);
}

TEST(AutoObserverRunner, KeysOnlyWhenFocusedSlotTenNeverPressedSuggestions) {
  // Not focused: pause entries at most once per 5 seconds, no key.
  RecordingInput in;
  in.focused = false;
  AutoObserver ao(in, nullptr, nullptr);
  json s = doc(duel(), "live", 4);
  for (int i = 0; i <= 150; ++i) ao.pass(&s, on(), t0 + i * 80ms);  // 12 s
  EXPECT_TRUE(in.taps.empty());
  EXPECT_EQ(labels(ao).size(), 3u);
  EXPECT_EQ(labels(ao)[0], "En pause (CS2 pas actif) : ace (duel imminent)");
  EXPECT_EQ(ao.status()["cs2Focused"], false);

  // Slot 10: no key, nothing recorded.
  RecordingInput in2;
  AutoObserver ao2(in2, nullptr, nullptr);
  std::vector<P> ps = duel();
  ps[0].slot = 10;
  s = doc(ps, "live", 4);
  ao2.pass(&s, on(), t0);
  EXPECT_TRUE(in2.taps.empty());
  EXPECT_TRUE(labels(ao2).empty());

  // Suggestions press nothing, and the suggested player counts as shown.
  RecordingInput in3;
  AutoObserver ao3(in3, nullptr, nullptr);
  s = doc(duel());
  ao3.pass(&s, on(false), t0);
  ao3.pass(&s, on(false), t0 + 5s);
  EXPECT_TRUE(in3.taps.empty());
  EXPECT_EQ(labels(ao3), std::vector<std::string>{"Suggestion : ace (duel imminent)"});

  // The history keeps the newest 8.
  RecordingInput in4;
  AutoObserver ao4(in4, nullptr, nullptr);
  std::vector<P> k = duel();
  for (int i = 1; i <= 10; ++i) {
    k[i % 2].roundKills = i;  // ace and bob kill in turn
    s = doc(k, "live", -1);
    ao4.pass(&s, on(), t0 + i * 100ms);
  }
  auto l = labels(ao4);
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0], "POV -> ace (kill)");
  EXPECT_EQ(in4.taps.size(), 10u);
}

// Passes every 80 ms over posts that come when the game sends them: a slot
// is pressed again only once the game had time to show it, and a kill
// switch does not bounce back to the player shown before.
TEST(AutoObserverRunner, PressesWaitForTheGamesAnswer) {
  std::vector<P> aceDown = mild();
  aceDown[0].health = 0;  // ace (slot 1), the one shown, is dead
  std::vector<P> bobKills = duel();
  bobKills[1].roundKills = 1;  // bob (slot 2) kills while ace is shown
  struct Post {
    Clock::duration from;  // the game's post from then on
    json state;
  };
  struct Case {
    std::string name;
    std::vector<Post> posts;
    Clock::duration until;
    std::vector<int> taps;  // scan codes: slot 1 -> 2, slot 2 -> 3
  };
  const std::vector<Case> cases = {
      {"the shown player is dead and the game slow to answer: one press, again after 500 ms",
       {{0ms, doc(aceDown, "live", 1, 0)}},
       560ms,
       {3, 3}},
      {"the game answers: no press after it",
       {{0ms, doc(aceDown, "live", 1, 0)}, {240ms, doc(aceDown, "live", 2)}},
       3s,
       {3}},
      {"a kill switch, answered, then ace's duel: no return to ace before 3.5 s",
       {{0ms, doc(duel(), "live", 1)},
        {80ms, doc(bobKills, "live", 1)},
        {160ms, doc(bobKills, "live", 2)}},
       3400ms,
       {3}},
      {"the same returns to ace once 3.5 s have passed",
       {{0ms, doc(duel(), "live", 1)},
        {80ms, doc(bobKills, "live", 1)},
        {160ms, doc(bobKills, "live", 2)}},
       3700ms,
       {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingInput in;
    AutoObserver ao(in, nullptr, nullptr);
    for (Clock::duration t = 0ms; t <= c.until; t += kPassEvery) {
      const json* post = nullptr;
      for (const Post& p : c.posts)
        if (p.from <= t) post = &p.state;
      ao.pass(post, on(), t0 + t);
    }
    EXPECT_EQ(in.taps, c.taps);
  }
}

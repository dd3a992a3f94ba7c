// HUD rules: option sanitising, veto and series, round tracking, screen
// toggles, the order of broadcasts, hud.json restore and save, VDF, GSI
// token.
#include <gtest/gtest.h>

#include <thread>

#include "common/files.h"
#include "hud/console_key.h"
#include "hud/hud.h"
#include "hud/options.h"
#include "hud/token.h"
#include "hud/vdf.h"
#include "support/testsupport.h"

using namespace brivo;
using namespace brivo::hud;
using json = nlohmann::json;
namespace fs = std::filesystem;

// ------------------------------------------------------------------ options

struct OptCase {
  // Becomes part of the test's name through the generator at the end of the table, so it may hold
  // only letters, digits and underscores.
  const char* name;
  const char* submitted;  // JSON object
  const char* key;
  // Parsed before comparing, which is why expected strings carry their own quotes: "off" as JSON,
  // not the bare word.
  const char* expected;  // JSON value
};

class SanitizeOptions : public ::testing::TestWithParam<OptCase> {};

// The sanitiser fills in a complete set of options whatever was submitted; each case looks at one
// key of the result.
TEST_P(SanitizeOptions, StoresExpectedValue) {
  const auto& c = GetParam();
  json out = hudSanitizeOptions(json::parse(c.submitted));
  // Must come before the comparison: operator[] on a mutable json object would quietly add a
  // missing key as null.
  ASSERT_TRUE(out.contains(c.key)) << c.key;
  EXPECT_EQ(out[c.key], json::parse(c.expected)) << c.name;
}

// Numbers are truncated toward zero and then clamped: 149.9 becomes 149 and is raised to 150, 1000
// is lowered to 560. vetoScale is clamped but keeps its fraction. A missing ecoHide takes
// utilHide, so 99 ends as 60. An unknown bombMode is worked out from bombInScore first, then
// bombTimer, while a known one is kept. The 42-letter title is cut to 40 after trimming. Invalid
// words, colours and keys become the option's fallback.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeOptions,
    ::testing::Values(
        OptCase{"clamp_high", R"({"radarSize":1000})", "radarSize", "560"},
        OptCase{"truncate_then_clamp", R"({"radarSize":149.9})", "radarSize", "150"},
        OptCase{"string_number_falls_back", R"({"radarSize":"300"})", "radarSize", "300"},
        OptCase{"missing_int_fallback_not_default", R"({})", "radarDot", "13"},
        OptCase{"negative_truncates_toward_zero", R"({"utilY":-47.9})", "utilY", "-47"},
        OptCase{"huge_number_clamped", R"({"killfeedTop":1e300})", "killfeedTop", "500"},
        OptCase{"veto_scale_clamped", R"({"vetoScale":2})", "vetoScale", "1.8"},
        OptCase{"veto_scale_not_truncated", R"({"vetoScale":0.75})", "vetoScale", "0.75"},
        OptCase{"eco_from_util", R"({"util":true})", "eco", "true"},
        OptCase{"eco_without_util", R"({})", "eco", "false"},
        OptCase{"eco_hide_from_util_hide", R"({"utilHide":99})", "ecoHide", "60"},
        OptCase{"eco_hide_own_value", R"({"utilHide":9,"ecoHide":3})", "ecoHide", "3"},
        OptCase{"bomb_mode_off", R"({"bombMode":"loud","bombTimer":false})", "bombMode",
                R"("off")"},
        OptCase{"bomb_mode_alert", R"({"bombMode":"loud","bombTimer":true})", "bombMode",
                R"("alert")"},
        OptCase{"bomb_mode_missing_timer_fallback", R"({})", "bombMode", R"("alert")"},
        OptCase{"bomb_in_score", R"({"bombInScore":true,"bombTimer":false})", "bombMode",
                R"("score")"},
        OptCase{"bomb_mode_kept", R"({"bombMode":"off"})", "bombMode", R"("off")"},
        OptCase{"colour_bad_digit", R"({"radarBgColor":"#12345G"})", "radarBgColor",
                R"("#0c0e12")"},
        OptCase{"colour_name", R"({"vetoScreenAccent":"red"})", "vetoScreenAccent", R"("#c0392b")"},
        OptCase{"colour_capitals_kept", R"({"killfeedBgColor":"#ABCDEF"})", "killfeedBgColor",
                R"("#ABCDEF")"},
        OptCase{"title_spaces_only", R"({"vetoScreenTitle":"   "})", "vetoScreenTitle",
                R"("MAP VETO")"},
        OptCase{"title_trimmed_cut",
                R"({"vetoScreenTitle":"  ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOP  "})",
                "vetoScreenTitle", R"("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN")"},
        OptCase{"mvp_not_trimmed", R"({"mvp":"  x  "})", "mvp", R"("  x  ")"},
        OptCase{"sub_missing_is_empty", R"({})", "vetoScreenSub", R"("")"},
        OptCase{"utf8_cut_keeps_whole_chars", R"({"teamCtName":"ééééééééééééééééééééé"})",
                "teamCtName", R"("éééééééééééééééééééé")"},
        OptCase{"word_unknown", R"({"layout":"diagonal"})", "layout", R"("vertical")"},
        OptCase{"word_known", R"({"cardStyle":"pgl"})", "cardStyle", R"("pgl")"},
        OptCase{"bool_wrong_type", R"({"radarBg":1})", "radarBg", "true"},
        OptCase{"console_key_raw", R"({"consoleKey":"sc:00FF"})", "consoleKey", R"("sc:ff")"},
        OptCase{"console_key_unknown", R"({"consoleKey":"capslock"})", "consoleKey", R"("grave")"},
        OptCase{"console_key_zero", R"({"consoleKey":"sc:0"})", "consoleKey", R"("grave")"},
        OptCase{"colours_per_member", R"({"colors":{"ct":"#000000","t":"nope"}})", "colors",
                R"({"ct":"#000000","t":"#d6336c","smoke":"#cdcdd2"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, DefaultsDifferFromFallbacksAndUnknownKeysAreDropped) {
  // There are two sets of values: the defaults of a fresh installation, and the fallbacks the
  // sanitiser uses for a missing or invalid key. radarSize is 330 in the first and 300 in the
  // second.
  json d = hudDefaultOptions();
  EXPECT_EQ(d["radarSize"], 330);
  EXPECT_EQ(d["killfeedSize"], 155);
  EXPECT_EQ(d["vetoScale"], 1.0);
  // Checked separately because json compares 1 and 1.0 as equal, so the line above would accept an
  // integer.
  EXPECT_TRUE(d["vetoScale"].is_number_float());
  EXPECT_EQ(d["bombMode"], "score");
  EXPECT_EQ(d["consoleKey"], "kp7");
  EXPECT_EQ(d["colors"]["ct"], "#3d5cff");
  EXPECT_EQ(d["vetoScreenSub"], "Groupe Stage PGL");

  // A null value is handled like an object without keys, so every option takes its fallback.
  json empty = hudSanitizeOptions(json());
  EXPECT_EQ(empty["radarSize"], 300);
  EXPECT_EQ(empty["colors"]["ct"], "#14b3a5");
  EXPECT_EQ(empty.size(), d.size()) << "both hold exactly the table's keys";

  // nadeTrail is not in the table. bombInScore is read to work out bombMode, yet it must not
  // appear in the result either.
  json s =
      hudSanitizeOptions(json{{"killfeed", false}, {"nadeTrail", false}, {"bombInScore", true}});
  EXPECT_EQ(s["killfeed"], false) << "the page hides its kill feed on it";
  EXPECT_EQ(empty["killfeed"], true) << "older saved options keep their kill feed";
  EXPECT_FALSE(s.contains("nadeTrail"));
  EXPECT_FALSE(s.contains("bombInScore"));
  // The defaults survive a round trip through the sanitiser unchanged.
  EXPECT_EQ(hudSanitizeOptions(d), d);
}

TEST(Veto, KeepsNineDropsMaplessAndFixesActions) {
  json in = json::array();
  // Twelve entries, each with its index in the map name, so the checks can tell which ones
  // survived.
  for (int i = 0; i < 12; ++i)
    in.push_back({{"action", "ban"}, {"map", "de_m" + std::to_string(i)}});
  // The comparison is case-sensitive: "BAN" is not "ban" and falls back to "pick", just like the
  // number 5 given to entry 3.
  in[0]["action"] = "BAN";
  in[1].erase("map");
  in[2]["pickedBy"] = std::string(100, 'x');
  in[3]["action"] = 5;
  json v = hudSanitizeVeto(in);
  // The cut to nine comes before the drop: entries 0 to 8 are taken, entry 1 falls out, 8 remain.
  // From then on results are shifted by one, so v[1] comes from in[2] and v[3] from in[4].
  ASSERT_EQ(v.size(), 8u);  // first 9 elements, one without map dropped
  EXPECT_EQ(v[0]["action"], "pick");
  EXPECT_EQ(v[0]["map"], "de_m0");
  EXPECT_EQ(v[1]["map"], "de_m2");
  EXPECT_EQ(v[1]["pickedBy"].get<std::string>().size(), 60u);
  EXPECT_EQ(v[2]["action"], "pick");
  EXPECT_EQ(v[3]["action"], "ban");
  // Still de_m8: entry 9 does not move up to fill the gap left by the one without a map.
  EXPECT_EQ(v.back()["map"], "de_m8");
  // Input that is not an array gives an empty array, not null.
  EXPECT_EQ(hudSanitizeVeto(nullptr), json::array());
}

TEST(Series, BestOfRules) {
  // A single map is no series, so the result is null even though wins were sent.
  EXPECT_TRUE(hudSanitizeSeries(json{{"bestOf", 1}, {"wins", {{"a", 1}}}}).is_null());
  json s = hudSanitizeSeries(json{{"bestOf", 3}});
  EXPECT_EQ(s["bestOf"], 3);
  EXPECT_TRUE(s["wins"].is_null());
  json w = hudSanitizeSeries(json{{"bestOf", 5}, {"wins", {{"navi", 2}}}});
  EXPECT_EQ(w["wins"]["navi"], 2);
  // Anything but an object, here a plain string, gives null as well.
  EXPECT_TRUE(hudSanitizeSeries(json("bo3")).is_null());
}

TEST(ConsoleKey, ScanCodes) {
  EXPECT_EQ(consoleKeyScan("kp7"), 71u);
  // The digits after "sc:" are hexadecimal, so 29 means 41 in decimal.
  EXPECT_EQ(consoleKeyScan("sc:29"), 0x29u);
  // Hexadecimal 100 is 256, one more than a byte holds; sc:ff is accepted in the table above.
  EXPECT_FALSE(consoleKeyScan("sc:100").has_value());
  EXPECT_FALSE(consoleKeyScan("sc:12345").has_value());
  EXPECT_EQ(validConsoleKey("f12"), "f12");
}

// ------------------------------------------------------------------ rounds

namespace {

// Builds the smallest game post that round tracking reads. An empty win or bomb and a null
// allplayers leave the field out altogether, as opposed to sending it empty.
json post(const std::string& map, int ct, int t, const std::string& phase,
          const std::string& win = "", const std::string& bomb = "", json allplayers = nullptr) {
  json d = {{"map", {{"name", map}, {"team_ct", {{"score", ct}}}, {"team_t", {{"score", t}}}}},
            {"round", {{"phase", phase}}}};
  if (!win.empty()) d["round"]["win_team"] = win;
  if (!bomb.empty()) d["round"]["bomb"] = bomb;
  if (!allplayers.is_null()) d["allplayers"] = allplayers;
  return d;
}

// Makes five players a side, the first ctAlive and tAlive of them with health above zero. The
// running id keeps all ten keys distinct; a repeated key would overwrite a player.
json players(int ctAlive, int tAlive) {
  json ap = json::object();
  int id = 0;
  for (int i = 0; i < 5; ++i)
    ap[std::to_string(76561198000000000LL + id++)] = {
        {"team", "CT"}, {"state", {{"health", i < ctAlive ? 50 : 0}}}};
  // The team in lower case and a health of 1.5 are deliberate differences from the CT half: both
  // sides have to be counted the same way.
  for (int i = 0; i < 5; ++i)
    ap[std::to_string(76561198000000000LL + id++)] = {
        {"team", "t"}, {"state", {{"health", i < tAlive ? 1.5 : 0}}}};
  return ap;
}

}  // namespace

namespace {

// Feeds the posts in order to a fresh MatchState and returns the rounds it recorded. With restored
// records it first writes a hud.json and loads it, so they arrive the way they do at program
// start.
json history(const std::vector<json>& posts, const json& restored = nullptr,
             const std::string& map = "") {
  test::TempDir dir;
  MatchState match("tok", makeNullLogger());
  HudSettings settings(makeNullLogger());
  if (!restored.is_null()) {
    // dump() writes a double such as 1.0 with its decimal point, so the type survives the trip
    // through the file. The map has to match that of the posts, or tracking empties the history.
    test::writeText(dir / "hud.json", json{{"rounds", restored}, {"rounds_map", map}}.dump());
    HudFile(match, settings, makeNullLogger()).load(dir / "hud.json");
  }
  // Called directly, which bypasses the token check; these posts need no auth block.
  for (const auto& p : posts) match.trackRounds(p);
  return match.snapshot().rounds;
}

// Takes the document by value, so the caller's copy stays without the token. The default matches
// the "tok" the Hud objects here are built with.
std::string withAuth(json doc, const std::string& token = "tok") {
  doc["auth"] = {{"token", token}};
  return doc.dump();
}

// The expected form of one stored round: number, winning side in lower case, reason, and the
// survivors of both teams.
json rec(int n, const char* side, const char* how, int ct, int t) {
  return {{"n", n}, {"side", side}, {"how", how}, {"ct_alive", ct}, {"t_alive", t}};
}

}  // namespace

TEST(RoundTrackingRules, Table) {
  struct Case {
    const char* name;
    std::vector<json> posts;
    json expected;
  };
  // Several cases depend on state kept between posts. A bomb defused while the round is live still
  // explains the win reported later, but must be forgotten once the next round begins. Repeated
  // "over" posts for one round update a single record, and survivor counts go up but not down: 3,
  // 2, 2 stays 3.
  const std::vector<Case> cases = {
      {"defused_earlier_in_round",
       {post("de_mirage", 6, 5, "live", "", "defused"), post("de_mirage", 7, 5, "over", "CT")},
       json::array({rec(12, "ct", "defuse", 0, 0)})},
      {"exploded_records_bomb",
       {post("de_mirage", 0, 1, "over", "T", "exploded")},
       json::array({rec(1, "t", "bomb", 0, 0)})},
      {"kills_or_time_is_elimination",
       {post("de_mirage", 1, 0, "over", "ct")},
       json::array({rec(1, "ct", "elimination", 0, 0)})},
      {"bomb_does_not_leak_into_next_round",
       {post("de_mirage", 0, 1, "over", "T", "exploded"), post("de_mirage", 0, 1, "freezetime"),
        post("de_mirage", 0, 1, "live"), post("de_mirage", 1, 1, "over", "CT")},
       json::array({rec(1, "t", "bomb", 0, 0), rec(2, "ct", "elimination", 0, 0)})},
      {"repeated_over_keeps_highest_alive",
       {post("de_mirage", 1, 0, "over", "CT", "", players(3, 0)),
        post("de_mirage", 1, 0, "over", "CT", "", players(2, 0)),
        post("de_mirage", 1, 0, "over", "CT", "", players(2, 0))},
       json::array({rec(1, "ct", "elimination", 3, 0)})},
      {"zero_zero_records_nothing", {post("de_mirage", 0, 0, "over", "CT")}, json::array()},
      {"empty_win_team_records_nothing", {post("de_mirage", 1, 0, "over", "")}, json::array()},
      {"other_map_empties_history",
       {post("de_mirage", 1, 0, "over", "CT"), post("de_nuke", 0, 1, "over", "T")},
       json::array({rec(1, "t", "elimination", 0, 0)})},
      {"missing_round_object_changes_nothing",
       {post("de_mirage", 1, 0, "over", "CT"), json{{"map", {{"name", "de_nuke"}}}}},
       json::array({rec(1, "ct", "elimination", 0, 0)})},
      {"non_number_scores_count_zero",
       {json{{"map", {{"name", "m"}, {"team_ct", {{"score", "3"}}}, {"team_t", {{"score", 2.9}}}}},
             {"round", {{"phase", "over"}, {"win_team", "T"}}}}},
       json::array({rec(2, "t", "elimination", 0, 0)})},
      {"alive_counts_by_team",
       {post("de_mirage", 3, 4, "over", "T", "", players(1, 4))},
       json::array({rec(7, "t", "elimination", 1, 4)})},
  };
  // EXPECT, so one failing case does not hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(history(c.posts), c.expected) << c.name;
}

TEST(RoundTrackingRules, RestoredDoublesMatchByNumber) {
  // The record holds 1.0 where tracking computes 1. If the two were compared by type, the round
  // would be stored a second time.
  json restored =
      json::parse(R"([{"n":1.0,"side":"ct","how":"elimination","ct_alive":2.0,"t_alive":0.0}])");
  // Four survivors beat the stored two, so the existing record is raised and the history still has
  // one entry.
  json h =
      history({post("de_mirage", 1, 0, "over", "CT", "", players(4, 0))}, restored, "de_mirage");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["ct_alive"], 4);
  // One survivor is fewer than the stored two, so the record is not touched.
  json same =
      history({post("de_mirage", 1, 0, "over", "CT", "", players(1, 0))}, restored, "de_mirage");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0]["ct_alive"].get<double>(), 2.0) << "nothing new: the record is left as stored";
}

TEST(RoundTrackingRules, NewRoundIsLoggedOnce) {
  auto log = std::make_shared<MemoryLogger>();
  MatchState match("tok", log);
  // This post has no allplayers, so round 12 is recorded and logged with zero survivors.
  match.trackRounds(post("de_mirage", 7, 5, "over", "CT", "defused"));
  // Same round, now with two survivors: the record changes, but there is no new round to report.
  match.trackRounds(post("de_mirage", 7, 5, "over", "CT", "defused", players(2, 0)));
  EXPECT_EQ(
      log->count(
          "HUD : manche 12 enregistrée (côté ct, defuse) — survivants CT=0 / T=0 (0/0 = pas de "
          "données allplayers : tu n'es pas observateur)."),
      1u);
}

// ------------------------------------------------------------------ toggles

TEST(ScreenToggles, AtMostOneResultScreen) {
  auto log = std::make_shared<MemoryLogger>();
  Hud hud("tok", log);
  hud.hudToggleEntry();
  EXPECT_TRUE((*hud.options())["entryScreen"].get<bool>());
  // Keeps the map published at this point. The next toggle must publish a new one, because readers
  // may still hold this pointer.
  auto before = hud.options();
  hud.hudToggleAdr();
  EXPECT_TRUE((*hud.options())["adrScreen"].get<bool>());
  EXPECT_FALSE((*hud.options())["entryScreen"].get<bool>());
  EXPECT_TRUE((*before)["entryScreen"].get<bool>()) << "a published map is never changed in place";
  hud.hudToggleEntry();  // on: switches ADR off
  hud.hudToggleAdr();    // ADR on again: Entry off
  hud.hudToggleAdr();    // ADR off: Entry stays as it is (off)
  EXPECT_FALSE((*hud.options())["adrScreen"].get<bool>());
  EXPECT_FALSE((*hud.options())["entryScreen"].get<bool>());
  EXPECT_TRUE(log->contains("HUD : écran ADR affiché (touche J)."));
  EXPECT_TRUE(log->contains("HUD : écran ADR masqué (touche J)."));
  EXPECT_TRUE(log->contains("HUD : écran Entry% affiché (touche H)."));
}

// ------------------------------------------------------------------ broadcast

TEST(Broadcast, PagesNeverReceiveAnOlderPayloadAfterANewerOne) {
  Hud hud("tok", makeNullLogger());
  auto ho = hud.events().options();
  // About a million frames, far above the 1051 this test produces, so none is dropped for lack of
  // space. Set before subscribing so that the page's queue is covered.
  ho.queueFrames = 1u << 20;  // the page reads only at the end: keep every frame
  hud.events().setOptions(ho);
  auto page = hud.events().subscribe();
  ASSERT_TRUE(page);

  // Changes from several threads at once: game posts, settings and both
  // revision counters. The counters only grow, so the payloads a page gets
  // must show them in order.
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while earlier threads are already
  // running.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&hud, i] {
      for (int k = 1; k <= kEach; ++k) {
        // Threads 0 and 2 raise the logo counter, threads 1 and 3 the photo counter, 250 times
        // each. Both must end at 500.
        if (i % 2 == 0)
          hud.bumpLogoRev();
        else
          hud.bumpPhotoRev();
        // Every tenth step, so 25 times each, thread 0 also sends a post and thread 1 changes the
        // options. The sizes run from 160 to 400 and stay within the allowed range, so clamping
        // does not alter them.
        if (k % 10 == 0) {
          if (i == 0) EXPECT_EQ(hud.ingest(withAuth(json{{"seq", k}})), 200);
          if (i == 1) EXPECT_TRUE(hud.setOptions(json{{"radarSize", 150 + k}}));
        }
      }
    });
  // All changes are finished before the queue is read, so an empty queue below really is the end.
  for (auto& t : threads) t.join();

  // The loop runs until take returns no frame. Six characters are skipped because each frame
  // starts with "data: "; the blank lines after the JSON do not disturb the parser.
  std::vector<json> got;
  while (web::Frame f = page->take([] {})) got.push_back(json::parse(f->substr(6)));
  // One frame on connection, 4 times 250 counter changes and 2 times 25 posts and settings: 1051.
  // Merged or lost frames would show here.
  ASSERT_EQ(got.size(), size_t(1 + kThreads * kEach + kEach / 10 * 2)) << "one frame per change";
  EXPECT_EQ(hud.events().droppedFrames(), 0u);
  // Equal neighbours are fine, since a frame may come from a change to something else; only a step
  // back is an error.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_GE(got[i]["logo_rev"], got[i - 1]["logo_rev"]) << "frame " << i;
    EXPECT_GE(got[i]["photo_rev"], got[i - 1]["photo_rev"]) << "frame " << i;
  }
  EXPECT_EQ(got.back()["logo_rev"], kThreads / 2 * kEach);
  EXPECT_EQ(got.back()["photo_rev"], kThreads / 2 * kEach);
  // A single thread sends the posts, in rising order, so the last frame must carry its last
  // number.
  EXPECT_EQ(got.back()["seq"], kEach);
  EXPECT_EQ(got.back()["options"]["radarSize"], 150 + kEach);
  // Rebuilding the frame from the parsed JSON gives the same bytes because json keeps object keys
  // sorted.
  EXPECT_EQ(*hud.payload(), "data: " + got.back().dump() + "\n\n") << "the last one is current";

  // A page connecting now starts from the last payload.
  auto late = hud.events().subscribe();
  web::Frame first = late->take([] {});
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(first->substr(6)), got.back());
}

// ------------------------------------------------------------------ hud.json

TEST(HudJson, SaveThenRestoreBringsEverythingBack) {
  test::TempDir dir;
  auto file = dir / "hud.json";
  {
    // The inner scope destroys this Hud before the restore, so the values can come back only
    // through the file.
    Hud hud("tok", makeNullLogger());
    EXPECT_FALSE(hud.saveIfDirty(file)) << "nothing changed yet";
    // The spaces around NAVI show that options are cleaned on the way in; the trimmed name is what
    // gets saved.
    EXPECT_TRUE(
        hud.setOptions(json{{"radarSize", 420}, {"teamCtName", " NAVI "}, {"consoleKey", "f8"}}));
    EXPECT_TRUE(hud.setVeto(json::array({{{"action", "decider"}, {"map", "de_nuke"}}})));
    EXPECT_TRUE(hud.setSeries(json{{"bestOf", 3}, {"wins", {{"navi", 1}}}}));
    ASSERT_EQ(hud.ingest(withAuth(post("de_nuke", 1, 0, "over", "CT"))), 200);
    // A successful save clears the mark that something changed, so the next call has nothing to
    // write and returns false.
    ASSERT_TRUE(hud.saveIfDirty(file));
    EXPECT_FALSE(hud.saveIfDirty(file)) << "saved once per change";
  }
  json onDisk = json::parse(test::readText(file));
  EXPECT_EQ(onDisk["rounds_map"], "de_nuke");
  EXPECT_NE(test::readText(file).find("\n  \"options\""), std::string::npos)
      << "indented by two spaces";

  auto log = std::make_shared<MemoryLogger>();
  Hud back("tok", log);
  // Loading fills in the options, veto, series and rounds, but must not mark them as changed, or
  // each start would rewrite the file it has just read.
  back.hudLoadConfig(file);
  auto s = back.snapshot();
  EXPECT_EQ((*s.settings.options)["radarSize"], 420);
  EXPECT_EQ((*s.settings.options)["teamCtName"], "NAVI");
  EXPECT_EQ(s.settings.veto[0]["action"], "decider");
  EXPECT_EQ(s.settings.series["wins"]["navi"], 1);
  // Scores of 1 and 0 make this round 1, and without allplayers both survivor counts are zero.
  EXPECT_EQ(s.match.rounds, json::array({rec(1, "ct", "elimination", 0, 0)}));
  EXPECT_EQ(s.match.roundsMap, "de_nuke");
  EXPECT_EQ((*s.settings.options)["consoleKey"], "f8");
  EXPECT_TRUE(log->contains("Config HUD restaurée depuis hud.json."));
  EXPECT_FALSE(back.saveIfDirty(file)) << "restored values are no change";

  // A page that connects after the restore is shown the restored values.
  auto page = back.events().subscribe();
  ASSERT_TRUE(page);
  web::Frame first = page->take([] {});
  ASSERT_TRUE(first);
  json shown = json::parse(first->substr(6));
  EXPECT_EQ(shown["options"]["radarSize"], 420);
  // The rounds are called "rounds" in the file and "round_history" in what the pages receive.
  EXPECT_EQ(shown["round_history"], s.match.rounds);
}

TEST(HudJson, PartialMissingAndBrokenFiles) {
  test::TempDir dir;
  {
    auto log = std::make_shared<MemoryLogger>();
    Hud hud("tok", log);
    hud.hudLoadConfig(dir / "absent.json");
    EXPECT_EQ(*hud.options(), hudDefaultOptions()) << "fresh installation shows the defaults";
    // A missing file is the normal first start and is not worth a log line, unlike a broken one.
    EXPECT_TRUE(log->lines().empty());
  }
  {
    test::writeText(
        dir / "rounds.json",
        R"({"rounds":[{"n":1,"side":"t","how":"bomb","ct_alive":0,"t_alive":2}],"rounds_map":"de_inferno"})");
    Hud hud("tok", makeNullLogger());
    hud.hudLoadConfig(dir / "rounds.json");
    // A file without options leaves the defaults in place. Running the sanitiser on nothing would
    // give the fallbacks instead, 300 for radarSize where the default is 330.
    EXPECT_EQ(*hud.options(), hudDefaultOptions());
    EXPECT_EQ(hud.snapshot().match.rounds.size(), 1u);
    EXPECT_EQ(hud.snapshot().match.roundsMap, "de_inferno");
  }
  {
    test::writeText(dir / "broken.json", "{ not json");
    auto log = std::make_shared<MemoryLogger>();
    Hud hud("tok", log);
    hud.hudLoadConfig(dir / "broken.json");
    EXPECT_EQ(*hud.options(), hudDefaultOptions());
    // The message is checked in two halves because the parser's own error text stands between
    // them.
    EXPECT_TRUE(log->contains("hud.json illisible ("));
    EXPECT_TRUE(log->contains(") : valeurs par défaut."));
  }
  {
    // Restored options are sanitised; veto and series come back as stored.
    test::writeText(
        dir / "raw.json",
        R"({"options":{"radarSize":5000},"veto":[{"action":"BAN","map":""}],"series":{"bestOf":1}})");
    Hud hud("tok", makeNullLogger());
    hud.hudLoadConfig(dir / "raw.json");
    auto s = hud.snapshot().settings;
    EXPECT_EQ((*s.options)["radarSize"], 560);
    // hudSanitizeVeto would have turned "BAN" into "pick", and hudSanitizeSeries a bestOf of 1
    // into null. Both values appear here unchanged, so loading does not go through them.
    EXPECT_EQ(s.veto[0]["action"], "BAN");
    EXPECT_EQ(s.series["bestOf"], 1);
  }
}

TEST(HudJson, FailedWriteIsLoggedAndRetriedUntilItSucceeds) {
  test::TempDir dir;
  auto file = dir / "hud.json";
  auto log = std::make_shared<MemoryLogger>();
  Hud hud("tok", log);
  EXPECT_TRUE(hud.setOptions(json{{"radarSize", 400}}));
  // hud.json cannot be written while a folder stands in its place.
  ASSERT_TRUE(makeDirs(file / "blocked"));
  // The folder has content, so it cannot be replaced by a file either. The failed write has to
  // leave the change marked as unsaved.
  EXPECT_FALSE(hud.saveIfDirty(file));
  EXPECT_TRUE(log->contains("Écriture de hud.json impossible : "));
  EXPECT_FALSE(hud.saveIfDirty(file)) << "still failing";
  fs::remove_all(file);
  // No setter was called since the failure; the retry works from the mark that was kept.
  EXPECT_TRUE(hud.saveIfDirty(file)) << "the change is kept until a write succeeds";
  EXPECT_EQ(json::parse(test::readText(file))["options"]["radarSize"], 400);
  EXPECT_FALSE(hud.saveIfDirty(file)) << "written once";
  // Clearing the series is accepted and counts as a change, so there is something to save again.
  EXPECT_TRUE(hud.setSeries(nullptr));
  EXPECT_TRUE(hud.saveIfDirty(file));
}

// ------------------------------------------------------------------ VDF

TEST(Vdf, LibraryFoldersCurrentAndOldLayouts) {
  const char* current = R"("libraryfolders"
{
	"0"
	{
		"path"		"C:\\Program Files (x86)\\Steam"
		"label"		""
		"apps"
		{
			"228980"		"123"
		}
	}
	// a comment
	"1"
	{
		"path"		"/mnt/games/Steam \"Library\""
		"apps"
		{
			"730"		"35000000000"
		}
	}
}
)";
  // The second argument is the app looked for; it does not filter the list. Both libraries are
  // returned, and hasApp tells which one names 730.
  auto libs = parseLibraryFolders(current, "730");
  ASSERT_TRUE(libs.ok()) << libs.error().message();
  ASSERT_EQ(libs->size(), 2u);
  // The file doubles each backslash and the parser undoes it. The quotes around Library in the
  // second path are unescaped in the same way.
  EXPECT_EQ((*libs)[0].path, "C:\\Program Files (x86)\\Steam");
  EXPECT_FALSE((*libs)[0].hasApp);
  EXPECT_EQ((*libs)[1].path, "/mnt/games/Steam \"Library\"");
  EXPECT_TRUE((*libs)[1].hasApp);

  // The older layout puts the path directly as the value of the numbered key. The text also starts
  // with a UTF-8 byte order mark and spells the root with capitals, neither of which may stop the
  // parser.
  auto old = parseLibraryFolders(
      "\xEF\xBB\xBF\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\"1\"\n\t\"1\"\t\"D:"
      "\\\\SteamLibrary\"\n}\n",
      "730");
  ASSERT_TRUE(old.ok());
  // TimeNextStatsReport sits beside the libraries in the same block and must not be taken for one.
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].path, "D:\\SteamLibrary");
}

TEST(Vdf, MalformedInputIsAnError) {
  // In turn: a block left open, a string left open, a closing brace too many, a key without a
  // value, a block without a key, and a condition left open.
  for (const char* bad : {"\"a\" {", "\"a\" \"b", "}", "\"a\"", "{ \"a\" \"b\" }", "\"a\" [$WIN32"})
    EXPECT_FALSE(parseVdf(bad).ok()) << bad;
  // A thousand nested blocks must end in an ordinary error instead of using up the stack.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "a {";
  EXPECT_FALSE(parseVdf(deep).ok());
  // Words need no quotes, and the condition in brackets belongs to the entry before it. It is
  // neither a key nor a value, which leaves two entries.
  auto ok = parseVdf("key value [$WIN32] block { inner \"x\" }");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].value, "value");
  // Lookup ignores case: INNER finds the key written as inner.
  EXPECT_EQ((*ok)[1].find("INNER")->value, "x");
  // This text is well-formed VDF; it is refused because its root block is not libraryfolders.
  EXPECT_FALSE(parseLibraryFolders("\"other\" { }", "730").ok());
}

// ------------------------------------------------------------------ token

TEST(GsiToken, DrawnOncePerInstallationAndKept) {
  test::TempDir dir;
  auto file = dir / kTokenFileName;
  uint8_t seed = 0;
  // A predictable source: each byte is one more than the last, and the seed carries on between
  // calls.
  RandomBytes counting = [&](std::span<uint8_t> out) {
    for (auto& b : out) b = seed++;
    return true;
  };
  auto log = std::make_shared<MemoryLogger>();
  auto a = loadOrCreateGsiToken(file, counting, *log);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), kTokenLength);
  EXPECT_TRUE(validGsiToken(*a));
  // The second call gets a different random source. An equal token can then only have come from
  // the file, not from drawing the same bytes again.
  auto b = loadOrCreateGsiToken(file, systemRandom(), *log);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b) << "kept across starts";

  auto r1 = makeGsiToken(systemRandom()), r2 = makeGsiToken(systemRandom());
  EXPECT_NE(*r1, *r2) << "each installation draws its own";

  // The space and the exclamation mark make the stored value invalid, so a new token has to be
  // drawn instead of using what the file says.
  test::writeText(file, R"({"gsiToken":"bad token!"})");
  auto c = loadOrCreateGsiToken(file, systemRandom(), *log);
  EXPECT_NE(*c, "bad token!");
  EXPECT_TRUE(validGsiToken(*c));

  RandomBytes broken = [](std::span<uint8_t>) { return false; };
  // The file does not exist, so a token has to be drawn, and the source reports failure. That must
  // surface as an error, not as a token made from bytes that were never filled in.
  EXPECT_FALSE(loadOrCreateGsiToken(dir / "other.json", broken, *log).ok());
}

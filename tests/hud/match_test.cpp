// A whole generated match streamed into the real HUD server and read back
// from the broadcast page in headless Chromium at 1920x1080: buying, kills,
// the bomb, scores, half-time, overtime, the round history and the victory
// screen. Screenshots land in hud_screenshots/ beside the test binary.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "match_generator.h"
#include "page_support.h"
#include "support/testsupport.h"

namespace brivo::hud {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Browser;
using test::Match;
using test::MatchMoment;
using test::MatchPost;
using namespace std::chrono_literals;

const std::string kOdd = "<img src=x onerror=alert(1)>";

std::string q(const std::string& s) { return json(s).dump(); }

class MatchPage : public HudPageTest {
 protected:
  void SetUp() override {
    HudPageTest::SetUp();
    // One connection for the hundreds of posts of a match.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }

  // Posts one document as the game does (to the root, with the token) and
  // waits until the page has drawn it.
  void post(const MatchPost& p) {
    nlohmann::ordered_json doc = p.doc;
    doc["auth"] = {{"token", kToken}};
    auto r = client_->Post("/", doc.dump(1, '\t'), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    long long ts = p.doc["provider"]["timestamp"];
    ASSERT_TRUE(
        quickly("((window.brivoHudTest && brivoHudTest.payload()) || {}).provider?.timestamp === " +
                std::to_string(ts)))
        << "the page never drew the post of " << ts;
  }
  // Polls a condition often (the pages' own waitFor sleeps 100 ms a turn,
  // too long for hundreds of posts).
  bool quickly(const std::string& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (browser_->eval("!!(" + cond + ")") == true) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool shown(const std::string& id) {
    return eval("!document.getElementById(" + q(id) + ").hidden").get<bool>();
  }
  void shot(const std::string& name) {
    browser_->screenshot(screenshotDir() / (name + ".png"), true);
  }

  std::unique_ptr<httplib::Client> client_;
};

// Money of one side in a document, as the economy panel sums it.
long sideSum(const nlohmann::ordered_json& doc, const std::string& team, const char* field) {
  long sum = 0;
  for (const auto& p : doc["allplayers"])
    if (p["team"] == team) sum += p["state"][field].get<long>();
  return sum;
}

// Grenades of one kind the side's living players carry, as the game lists
// them (a second flash is the reserve of the first); "molotov" counts the
// incendiaries too.
long sideGrenades(const nlohmann::ordered_json& doc, const std::string& team,
                  const std::string& kind) {
  long n = 0;
  for (const auto& p : doc["allplayers"]) {
    if (p["team"] != team || p["state"]["health"].get<int>() <= 0) continue;
    for (const auto& w : p["weapons"]) {
      const std::string name = w.value("name", "");
      if (w.value("type", "") != "Grenade") continue;
      if (name == "weapon_" + kind || (kind == "molotov" && name == "weapon_incgrenade"))
        n += std::max(1, w.value("ammo_reserve", 1));
    }
  }
  return n;
}

long sideKits(const nlohmann::ordered_json& doc) {
  long n = 0;
  for (const auto& p : doc["allplayers"])
    if (p["team"] == "CT" && p["state"]["health"].get<int>() > 0 &&
        p["state"].value("defusekit", false))
      ++n;
  return n;
}

TEST_F(MatchPage, AWholeMatchWithOvertime) {
  Match m = test::generateMatch({.seed = 22, .overtime = true, .oddName = kOdd});
  ASSERT_FALSE(m.posts.empty());
  // The team that begins on CT is entered as Alpha, the other as Bravo.
  options([](json& o) {
    o["teamCtName"] = "Alpha";
    o["teamTName"] = "Bravo";
    o["roundHistory"] = true;
    o["victoryScreen"] = true;
    o["victoryDelay"] = 0;
    o["bombMode"] = "alert";
    o["utilHide"] = 0;
    o["ecoHide"] = 0;
  });
  eval("window.alert = () => { window.alerted = 1; }");
  std::string oddId;
  for (auto& [id, p] : m.posts.front().doc["allplayers"].items())
    if (p["name"] == kOdd) oddId = id;
  ASSERT_FALSE(oddId.empty());

  int kills = 0, heKills = 0, oddKills = 0, overs = 0, observedChecks = 0;
  bool buyChecked = false, boughtChecked = false, planting = false, planted = false,
       defusing = false, exploded = false, defused = false;
  std::string lastObserved;
  for (const MatchPost& p : m.posts) {
    post(p);
    if (HasFatalFailure()) return;
    const auto& doc = p.doc;
    const std::string left = p.firstTeamOnCt ? "Alpha" : "Bravo";
    const std::string right = p.firstTeamOnCt ? "Bravo" : "Alpha";
    const std::string where = "round " + std::to_string(p.round) + " (" +
                              std::to_string(p.ctScore) + ":" + std::to_string(p.tScore) + ")";
    switch (p.moment) {
      case MatchMoment::Warmup:
        EXPECT_TRUE(shown("hud"));
        EXPECT_EQ(text("#roundNo"), "MANCHE 1");
        EXPECT_EQ(text("#teamL .name"), "Alpha");
        EXPECT_EQ(text("#teamR .name"), "Bravo");
        EXPECT_EQ(eval("document.querySelectorAll('#cardsL .card, #cardsR .card').length"), 10);
        // A name with markup is text, in its card and nowhere an element.
        EXPECT_EQ(text("[data-steamid='" + oddId + "'] .name"), kOdd);
        EXPECT_EQ(eval("document.querySelectorAll('img[src=\"x\"]').length"), 0);
        shot("match-00-warmup");
        break;

      case MatchMoment::BuyTime: {
        // Every freeze time: the sides' names follow the teams, the
        // economy shows what the game counts.
        EXPECT_EQ(text("#teamL .name"), left) << where;
        EXPECT_EQ(text("#teamR .name"), right) << where;
        EXPECT_EQ(text("#roundNo"), "MANCHE " + std::to_string(p.round)) << where;
        ASSERT_TRUE(shown("util")) << where;
        EXPECT_EQ(text("#util .side.left .u.money"),
                  "$" + std::to_string(sideSum(doc, "CT", "money")))
            << where;
        EXPECT_EQ(text("#util .side.right .u.money"),
                  "$" + std::to_string(sideSum(doc, "T", "money")))
            << where;
        if (!buyChecked) {
          buyChecked = true;
          EXPECT_EQ(text("#util .side.left .u.money"), "$4000") << "five times 800";
          EXPECT_EQ(text("#util .side.left .u.buy"), "ECO");
        }
        if (p.round == 13) shot("match-03-halftime-buy");
        if (p.round == 25) {
          EXPECT_EQ(text("#util .side.left .u.money"), "$50000") << "overtime money";
          shot("match-06-overtime");
        }
        if (p.round == 28) shot("match-07-overtime-second-half");
        break;
      }

      case MatchMoment::Bought:
        // The utility each side holds, counted over its living players.
        for (const auto& [part, team] : {std::pair{"left", "CT"}, std::pair{"right", "T"}})
          for (const char* kind : {"flashbang", "smokegrenade", "molotov", "hegrenade"})
            EXPECT_EQ(text(std::string("#util .side.") + part + " .u." + kind + " b"),
                      std::to_string(sideGrenades(doc, team, kind)))
                << where << " " << team << " " << kind;
        EXPECT_EQ(text("#util .side.left .u.kit b"), std::to_string(sideKits(doc))) << where;
        if (!boughtChecked) {
          boughtChecked = true;
          EXPECT_EQ(text("#util .side.left .u.equip"),
                    "Équip. $" + std::to_string(sideSum(doc, "CT", "equip_value")));
          for (auto& [id, pl] : doc["allplayers"].items())
            EXPECT_EQ(text("[data-steamid='" + id + "'] .money"),
                      "$" + std::to_string(pl["state"]["money"].get<int>()));
          shot("match-01-buy");
        }
        break;

      case MatchMoment::Kill: {
        ++kills;
        const auto& k = p.kill;
        bool odd = k.killer == kOdd || k.victim == kOdd;
        bool he = k.weapon == "hegrenade";
        // The first kill, the first grenade kills and those of the player
        // named with markup (when the page has not seen that pair lately).
        if (!k.newPair || !(kills == 1 || (he && heKills < 2) || (odd && oddKills < 2))) break;
        if (he) ++heKills;
        if (odd) ++oddKills;
        std::string row =
            "[...document.querySelectorAll('#killfeed .kill')].find(r => { const w = "
            "r.querySelectorAll('.who'); return w.length >= 2 && w[0].textContent "
            "=== " +
            q(k.killer) + " && w[w.length - 1].textContent === " + q(k.victim) + "; })";
        ASSERT_TRUE(quickly(row, 5s)) << where << ": " << k.killer << " killed " << k.victim;
        EXPECT_EQ(eval("(" + row + ").querySelector('.who').classList.contains('" +
                       (k.killerCt ? "ct" : "t") + "')"),
                  true);
        EXPECT_EQ(eval("!!(" + row + ").querySelector('.mark.hs')"), k.headshot) << where;
        if (he) {
          EXPECT_EQ(eval("(" + row + ").querySelector('.weapon').textContent"), "HE");
        }
        EXPECT_EQ(eval("document.querySelectorAll('#killfeed img').length"), 0);
        // The victim's card is dimmed, without the fire or flash it died in.
        EXPECT_EQ(
            eval("(() => { const c = document.querySelector(\"[data-steamid='" + k.victimId +
                 "']\"); return c.classList.contains('dead') && !c.querySelector('.fx'); })()"),
            true)
            << where;
        if (kills == 1) {
          EXPECT_TRUE(shown("radar")) << "de_mirage has a calibration";
          shot("match-02-first-kill");
        }
        if (odd && oddKills == 1) shot("match-02b-markup-name-kill");
        break;
      }

      case MatchMoment::Planting:
        if (!planting) {
          planting = true;
          EXPECT_TRUE(shown("bomb")) << where;
          EXPECT_EQ(text("#bombLabel"), "POSE DE LA BOMBE");
        }
        break;

      case MatchMoment::Planted:
        if (!planted) {
          planted = true;
          EXPECT_TRUE(shown("bomb")) << where;
          EXPECT_EQ(text("#bombLabel"), "BOMBE POSÉE");
          double left = std::stod(text("#bombTime"));
          EXPECT_GT(left, 30.0);
          EXPECT_LE(left, 40.0);
          shot("match-04-planted");
        }
        break;

      case MatchMoment::Defusing:
        if (!defusing) {
          defusing = true;
          EXPECT_EQ(text("#bombLabel"), "DÉSAMORÇAGE") << where;
          ASSERT_TRUE(shown("defuseTime"));
          EXPECT_EQ(text("#defuseTime").rfind("Désamorçage ", 0), 0u);
          shot("match-05-defusing");
        }
        break;

      case MatchMoment::RoundOver:
      case MatchMoment::GameOver: {
        ++overs;
        // The scores stay with their sides, the names with their teams,
        // and the history holds one cell per round played with how it ended.
        EXPECT_EQ(text("#teamL .score"), std::to_string(p.ctScore)) << where;
        EXPECT_EQ(text("#teamR .score"), std::to_string(p.tScore)) << where;
        EXPECT_EQ(text("#teamL .name"), left) << where;
        EXPECT_EQ(text("#teamR .name"), right) << where;
        EXPECT_EQ(eval("document.querySelectorAll('#history .cell.ct, #history .cell.t').length"),
                  p.round)
            << where;
        EXPECT_EQ(eval("document.querySelectorAll('#history .cell').length"),
                  std::max(12, p.round));
        std::string cell =
            "document.querySelector('#history .cell:nth-child(" + std::to_string(p.round) + ")')";
        std::string how = p.winHow.substr(p.winHow.rfind('_') + 1);
        EXPECT_EQ(eval(cell + ".dataset.how"), how) << where;
        EXPECT_EQ(
            eval(cell + ".classList.contains('" + p.winHow.substr(0, p.winHow.find('_')) + "')"),
            true)
            << where;
        if (how == "bomb" && !exploded) {
          exploded = true;
          shot("match-05b-exploded");
        }
        if (how == "defuse" && !defused) defused = true;
        if (p.moment == MatchMoment::GameOver) {
          ASSERT_TRUE(quickly("!document.getElementById('victory').hidden", 5s));
          EXPECT_EQ(text("#victory .v-score .num"), "16 \u2013 13");
          EXPECT_EQ(text("#victory .v-score .team"), "Alpha") << "the winner first";
          EXPECT_EQ(eval("document.querySelectorAll('#victory .stable .row:not(.head)').length"),
                    10);
          EXPECT_EQ(eval("document.querySelectorAll('#victory img[src=\"x\"]').length"), 0);
          // Nothing of the live HUD is drawn over it.
          EXPECT_FALSE(shown("roundscore")) << "the round's scoreboard under the victory";
          ASSERT_TRUE(quickly("document.getElementById('radar').hidden", 2s))
              << "the radar over it";
          for (const char* at : {"300, 200", "960, 500", "400, 900"})
            EXPECT_EQ(
                eval(std::string("!!document.elementFromPoint(") + at + ").closest('#victory')"),
                true)
                << at << " is "
                << eval(std::string("document.elementFromPoint(") + at +
                        ").outerHTML.slice(0, 80)");
          shot("match-08-victory");
        }
        break;
      }

      default:
        break;
    }
    // The observed player's panel follows the observer's choice.
    if (p.observed != lastObserved && observedChecks < 12) {
      ++observedChecks;
      lastObserved = p.observed;
      EXPECT_EQ(text("#observed .name"), p.observed) << where;
      EXPECT_EQ(text(".card.observed .name"), p.observed) << where;
    }
  }
  EXPECT_EQ(overs, 29);
  EXPECT_GE(kills, 100);
  EXPECT_TRUE(planting && planted && defusing && exploded && defused)
      << "the match has every bomb outcome";
  EXPECT_GE(heKills, 1);
  EXPECT_GE(oddKills, 1);
  EXPECT_EQ(observedChecks, 12);
  EXPECT_TRUE(eval("window.alerted === undefined").get<bool>()) << "a name ran script";
  // A page that joins after the match draws the same end from one payload.
  browser_->reload();
  ASSERT_TRUE(quickly("!document.getElementById('victory').hidden"));
  EXPECT_EQ(eval("document.querySelectorAll('#history .cell.ct, #history .cell.t').length"), 29);
}

// The generator's documents have the game's shape: the members of the real
// observer post, of the same types, in every live post.
TEST(MatchGenerator, PostsHaveTheGamesShape) {
  nlohmann::json real = nlohmann::json::parse(test::readText(
      test::fixturesDir() / "gsi" / "csgo-observer-14-allplayers-bomb-carried.json"));
  Match a = test::generateMatch({.seed = 5, .overtime = false, .oddName = ""});
  Match b = test::generateMatch({.seed = 5, .overtime = false, .oddName = ""});
  ASSERT_EQ(a.posts.size(), b.posts.size());
  EXPECT_EQ(a.posts.back().doc, b.posts.back().doc) << "the same seed, the same match";
  // Every member of the real post's blocks, with the same JSON type.
  std::function<void(const nlohmann::json&, const nlohmann::ordered_json&, const std::string&)>
      same = [&](const nlohmann::json& r, const nlohmann::ordered_json& g, const std::string& at) {
        for (auto& [k, v] : r.items()) {
          if (k == "clan" || k == "previously" || k == "round_wins" || k == "grenades") continue;
          if (at.ends_with("state") && k == "defusekit") continue;
          if (at.ends_with("weapons") || at.ends_with("allplayers")) {
            // Entries keyed by slot or SteamID: the real first one is
            // compared with the fullest generated one.
            ASSERT_FALSE(g.empty()) << at;
            auto size = [](const nlohmann::ordered_json& e) {
              return e.size() + (e.contains("weapons") ? e["weapons"].size() : 0);
            };
            auto best = g.begin();
            for (auto it = g.begin(); it != g.end(); ++it)
              if (size(*it) > size(*best)) best = it;
            same(v, *best, at + "/*");
            break;
          }
          ASSERT_TRUE(g.contains(k)) << at << "/" << k;
          const auto& gv = g[k];
          EXPECT_TRUE((v.is_number() && gv.is_number()) || v.type() == gv.type()) << at << "/" << k;
          if (v.is_object()) same(v, gv, at + "/" + k);
        }
      };
  // Everyone stays on the radar picture of de_mirage (x -3230 to 1890, y
  // -3407 to 1713).
  for (const auto& p : a.posts)
    for (const auto& pl : p.doc["allplayers"]) {
      double x = 0, y = 0;
      ASSERT_EQ(std::sscanf(pl["position"].get<std::string>().c_str(), "%lf, %lf", &x, &y), 2);
      EXPECT_TRUE(x > -3230 && x < 1890 && y > -3407 && y < 1713) << pl["position"];
    }
  int live = 0;
  for (const auto& p : a.posts)
    if (p.doc.contains("round") && p.doc["round"]["phase"] == "live" &&
        p.doc["bomb"]["state"] == "carried") {
      same(real, p.doc, "");
      ++live;
    }
  EXPECT_GT(live, 20);
  for (size_t i = 1; i < a.posts.size(); ++i)
    ASSERT_LT(a.posts[i - 1].doc["provider"]["timestamp"].get<long long>(),
              a.posts[i].doc["provider"]["timestamp"].get<long long>());
  EXPECT_EQ(a.posts.back().doc["map"]["phase"], "gameover");
  EXPECT_EQ(a.posts.back().doc["map"]["team_ct"]["score"].get<int>() +
                a.posts.back().doc["map"]["team_t"]["score"].get<int>(),
            int(a.roundWins.size()));
}

}  // namespace
}  // namespace brivo::hud

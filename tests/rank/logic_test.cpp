// The rank cards' pure parts: Elo history and averages, settings
// corrections, answer decoding, poll bookkeeping and text cuts.
#include <gtest/gtest.h>

#include "rank/card.h"
#include "rank/faceit.h"
#include "rank/valorant.h"

namespace brivo::rank {
namespace {

using nlohmann::json;

json matches(std::vector<std::pair<json, json>> eloKills) {
  json a = json::array();
  for (auto& [e, k] : eloKills) a.push_back({{"elo", e}, {"i6", k}, {"other", "x"}});
  return a;
}

TEST(EloHistory, ChangesOldestFirstAndAverageKills) {
  struct Case {
    const char* what;
    json list;
    std::vector<int> changes;
    int avg;
  };
  const Case cases[] = {
      {"newest first: 2100, 2080, 2095",
       matches({{"2100", "20"}, {"2080", "x"}, {"2095", "25"}}),
       {-15, 20},
       23},
      {"spaces and signs", matches({{" 1500 ", "10"}, {"+1490", " 11 "}}), {10}, 11},
      {"unparsable Elo skipped, neighbours joined",
       matches({{"2000", "1"}, {"abc", "2"}, {"1990", ""}}),
       {10},
       2},
      {"one Elo value gives no changes", matches({{"2000", "7"}}), {}, 7},
      {"numbers instead of texts are not values", matches({{2000, 20}, {1990, 30}}), {}, 0},
      {"half rounds up", matches({{"1", "1"}, {"1", "2"}}), {0}, 2},
      {"extreme values do not wrap",
       matches({{"2147483647", "0"}, {"-2147483648", "0"}}),
       {2147483647},
       0},
      {"not a list", json{{"elo", "2000"}}, {}, 0},
      {"items that are not objects", json::array({1, "x", nullptr}), {}, 0},
  };
  for (const auto& c : cases) {
    EloHistory h = eloHistoryFromMatches(c.list);
    EXPECT_EQ(h.changes, c.changes) << c.what;
    EXPECT_EQ(h.avgKills, c.avg) << c.what;
  }
}

TEST(FaceitSettings, Corrections) {
  struct Case {
    int size, opacity, wantSize, wantOpacity;
  };
  for (auto c : {Case{40, 0, 100, 100}, Case{200, 150, 100, 100}, Case{50, 1, 50, 1},
                 Case{150, 100, 150, 100}, Case{49, 101, 100, 100}, Case{75, 60, 75, 60}}) {
    FaceitConfig in;
    in.sizePct = c.size;
    in.bgOpacity = c.opacity;
    in.nickname = "  s1mple \t";
    FaceitConfig out = correctFaceitConfig(in);
    EXPECT_EQ(out.sizePct, c.wantSize) << c.size;
    EXPECT_EQ(out.bgOpacity, c.wantOpacity) << c.opacity;
    EXPECT_EQ(out.nickname, "s1mple");
  }
}

TEST(ValorantSettings, Corrections) {
  struct Case {
    const char *name, *tag, *region, *wantName, *wantTag, *wantRegion;
  };
  const Case cases[] = {
      {" Player ", "#abc", "eu", "Player", "abc", "eu"},
      {"p", "##abc", "EU", "p", "#abc", "eu"},
      {"p", " 1234 ", " EU ", "p", "1234", "eu"},
      {"p", "# x ", "oce", "p", "x", "eu"},
      {"p", "t", "LATAM", "p", "t", "latam"},
      {"p", "t", "kr", "p", "t", "kr"},
      {"p", "t", "", "p", "t", "eu"},
  };
  for (const auto& c : cases) {
    ValorantConfig in;
    in.name = c.name;
    in.tag = c.tag;
    in.region = c.region;
    in.sizePct = 40;
    in.bgOpacity = 0;
    ValorantConfig out = correctValorantConfig(in);
    EXPECT_EQ(out.name, c.wantName) << c.tag;
    EXPECT_EQ(out.tag, c.wantTag) << c.tag;
    EXPECT_EQ(out.region, c.wantRegion) << c.region;
    EXPECT_EQ(out.sizePct, 100);
    EXPECT_EQ(out.bgOpacity, 100);
  }
}

TEST(Settings, FileDecodingKeepsDefaultsForAbsentOrOddMembers) {
  using settings::Decode;
  FaceitConfig f;
  ASSERT_TRUE(faceitFields().decode(
      json{{"nickname", "a"}, {"sizePct", "big"}, {"showForm", false}}, f, Decode::Lenient));
  EXPECT_EQ(f.nickname, "a");
  EXPECT_EQ(f.sizePct, 100);
  EXPECT_FALSE(f.showForm);
  EXPECT_TRUE(f.showBadge);
  // A request body with a wrong type is refused.
  FaceitConfig g;
  EXPECT_FALSE(faceitFields().decode(json{{"sizePct", "big"}}, g, Decode::Strict));
  EXPECT_FALSE(faceitFields().decode(json::array(), g, Decode::Strict));

  ValorantConfig v;
  ASSERT_TRUE(valorantFields().decode(json{{"name", "n"}, {"enabled", 1}}, v, Decode::Lenient));
  EXPECT_EQ(v.name, "n");
  EXPECT_FALSE(v.enabled);
  EXPECT_EQ(v.region, "eu");
}

TEST(ServiceAnswers, MissingMembersAreZeroWrongTypesRefused) {
  auto d = faceitDataFromJson(R"({"found":true,"elo":2100,"recent":[1,0,1],"extra":{"a":1}})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->found);
  EXPECT_EQ(d->elo, 2100);
  EXPECT_EQ(d->recent, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(d->nickname, "");
  EXPECT_EQ(d->rankRegion, 0);
  EXPECT_FALSE(faceitDataFromJson(R"({"found":true,"elo":"2100"})"));
  EXPECT_FALSE(faceitDataFromJson(R"({"recent":"WLW"})"));
  EXPECT_FALSE(faceitDataFromJson("<html>"));
  EXPECT_FALSE(faceitDataFromJson("[]"));

  auto v = valorantDataFromJson(R"({"found":true,"tier":"Gold 2","rr":45,"rrChange":-18})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tier, "Gold 2");
  EXPECT_EQ(v->rrChange, -18);
  EXPECT_EQ(v->peakTier, "");
  EXPECT_FALSE(valorantDataFromJson(R"({"rr":"45"})"));
}

TEST(PollWatch, PageTriggeredRefreshesAndTheWatchWindow) {
  FakeClock clock;
  PollWatch w(clock);
  EXPECT_FALSE(w.watched());  // no page ever polled
  EXPECT_FALSE(w.seen(false));
  EXPECT_TRUE(w.watched());
  EXPECT_TRUE(w.seen(true));  // first wanted poll starts one
  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(w.seen(true));
  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(w.seen(true));  // exactly 10 s: not more than 10
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(w.seen(true));
  clock.advance(std::chrono::seconds(90));
  EXPECT_TRUE(w.watched());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(w.watched());
}

TEST(Texts, ShortTextCutsOnACharacterBoundary) {
  EXPECT_EQ(shortText("  court \n"), "court");
  std::string e(200, 'e');
  EXPECT_EQ(shortText(e, 10), std::string(10, 'e') + "…");
  // "é" is two bytes: a cut in its middle backs up before it.
  EXPECT_EQ(shortText("aaaé", 4), "aaa…");
  EXPECT_EQ(shortText("aaaé", 5), "aaaé");
  EXPECT_EQ(pathEscape("a b/c?é~-_."), "a%20b%2Fc%3F%C3%A9~-_.");
  EXPECT_EQ(httpsOnly("https://img/x.png"), "https://img/x.png");
  for (const char* bad : {"http://img/x.png", "javascript:alert(1)", "//img/x", "https://", ""})
    EXPECT_EQ(httpsOnly(bad), "") << bad;
}

}  // namespace
}  // namespace brivo::rank

// Giveaways from real chat lines: keyword entries, eligibility, weighted
// draws with a seeded random source, rerolls, the winners' lines and the
// announcements BrivoBot makes.
#include "bot/giveaway.h"

#include <gtest/gtest.h>

#include <set>

#include "bot/engine.h"
#include "chat_lines.h"

namespace brivo::bot {
namespace {

using nlohmann::json;
using testing::chatMsg;
using testing::Viewer;

const Viewer kAnna{"101", "anna", "Anna", ""};
const Viewer kBen{"102", "ben", "Ben", ""};
const Viewer kCleo{"103", "cleo_fr", "Cléo", "subscriber/12"};
const Viewer kDan{"104", "dan", "Dan", "moderator/1,subscriber/3"};
const Viewer kEve{"105", "eve", "Eve", "vip/1"};

class Giveaways : public ::testing::Test {
 protected:
  explicit Giveaways(std::uint64_t seed = 7) : gw_(deps(seed)) {}
  GiveawayDeps deps(std::uint64_t seed) {
    GiveawayDeps d;
    d.seed = seed;
    d.startChat = [this]() -> Status {
      if (!chatError_.empty()) return Error(chatError_);
      return okStatus();
    };
    d.say = [this](const std::string& t) -> Status {
      said_.push_back(t);
      return okStatus();
    };
    return d;
  }
  void enter(const Viewer& v, const std::string& text) { gw_.onMessage(chatMsg(v, text)); }
  static GiveawayConfig cfg(int winners = 1, int subTickets = 1) {
    GiveawayConfig c;
    c.winners = winners;
    c.subTickets = subTickets;
    return c;
  }
  std::set<std::string> logins(const std::vector<Entrant>& es) {
    std::set<std::string> s;
    for (const auto& e : es) s.insert(e.login);
    return s;
  }

  std::string chatError_;
  std::vector<std::string> said_;
  Giveaway gw_;
};

TEST_F(Giveaways, KeywordEntriesAndTheFirstEntryStands) {
  GiveawayConfig c = cfg();
  c.keyword = "!Cadeau";
  c.announce = true;
  c.subOnly = true;
  ASSERT_TRUE(gw_.start(c));
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0],
            "🎁 Giveaway ouvert ! Tape !Cadeau dans le chat pour participer. (réservé aux subs)");
  enter(kAnna, "  !CADEAU  ");
  enter(kAnna, "!cadeau");
  enter(kBen, "!cadeau maintenant");  // not the keyword
  enter(kCleo, "!cadeau");
  json s = gw_.status();
  EXPECT_EQ(s["state"], "open");
  EXPECT_EQ(s["entries"], 2);
  EXPECT_EQ(s["eligible"], 1);  // Anna is no subscriber
  EXPECT_EQ(s["participants"],
            json::parse(R"([{"eligible": false, "login": "Anna", "mod": false, "sub": false,
                             "vip": false},
                            {"eligible": true, "login": "Cléo", "mod": false, "sub": true,
                             "vip": false}])"));
  // Sub only: Anna may have entered but never wins.
  ASSERT_TRUE(gw_.closeEntries());
  enter(kBen, "!cadeau");  // closed
  for (int i = 0; i < 20; ++i) {
    auto w = gw_.draw();
    ASSERT_TRUE(w);
    EXPECT_EQ(logins(*w), std::set<std::string>{"cleo_fr"});
  }
  EXPECT_EQ(gw_.status()["entries"], 2);
  // Winners are mentioned by login.
  EXPECT_EQ(said_.back(),
            "🎉 Gagnant(s) du giveaway : @cleo_fr ! Réponds dans le chat pour réclamer.");
}

// Keywords in any script match whatever their case; an accent typed apart
// (e + U+0301) matches the composed letter.
TEST_F(Giveaways, KeywordsMatchWhateverTheCaseInAnyScript) {
  struct Case {
    std::string keyword, typed;
    bool enters;
  };
  const std::vector<Case> cases = {
      {"!Привет", "!ПРИВЕТ", true},     {"!Привет", "!привет", true}, {"!ΣΟΦΙΑ", "!σοφια", true},
      {"!σοφιας", "!ΣΟΦΙΑΣ", true},     {"!Œuvre", "!œuvre", true},   {"!Œuvre", "!OEUVRE", false},
      {"!GAGNÉ", "!gagne\u0301", true}, {"!GAGNÉ", "!gagne", false},  {"!Straße", "!STRASSE", true},
      {"!Привет", "!Привет!", false},
  };
  for (const auto& c : cases) {
    GiveawayConfig g = cfg();
    g.keyword = c.keyword;
    ASSERT_TRUE(gw_.start(g));
    enter(kAnna, c.typed);
    EXPECT_EQ(gw_.status()["entries"], c.enters ? 1 : 0) << c.keyword << " / " << c.typed;
  }
}

TEST_F(Giveaways, ModeratorsAndVipsOnlyWhenAllowed) {
  for (bool allow : {false, true}) {
    GiveawayConfig c = cfg(5);
    c.allowMods = c.allowVips = allow;
    ASSERT_TRUE(gw_.start(c));
    for (const auto& v : {kAnna, kDan, kEve}) enter(v, "!giveaway");
    ASSERT_TRUE(gw_.closeEntries());
    auto w = gw_.draw();
    ASSERT_TRUE(w);
    if (allow)
      EXPECT_EQ(logins(*w), (std::set<std::string>{"anna", "dan", "eve"}));
    else
      EXPECT_EQ(logins(*w), std::set<std::string>{"anna"});
  }
}

TEST_F(Giveaways, MoreWinnersThanEligibleAndRerolls) {
  ASSERT_TRUE(gw_.start(cfg(3)));
  enter(kAnna, "!giveaway");
  enter(kBen, "!giveaway");
  auto early = gw_.draw();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "clôture d'abord les inscriptions");
  ASSERT_TRUE(gw_.closeEntries());
  EXPECT_EQ(gw_.closeEntries().error().message(), "aucune inscription en cours");
  auto w = gw_.draw();
  ASSERT_TRUE(w);
  EXPECT_EQ(logins(*w), (std::set<std::string>{"anna", "ben"}));
  auto r = gw_.reroll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plus aucun participant disponible");

  // One winner of three: a reroll never gives back the current winner.
  ASSERT_TRUE(gw_.start(cfg(1)));
  for (const auto& v : {kAnna, kBen, kCleo}) enter(v, "!giveaway");
  ASSERT_TRUE(gw_.closeEntries());
  for (int i = 0; i < 30; ++i) {
    auto first = gw_.draw();
    ASSERT_TRUE(first);
    auto again = gw_.reroll();
    ASSERT_TRUE(again);
    EXPECT_NE(again->userID, (*first)[0].userID);
    ASSERT_EQ(gw_.status()["winners"].size(), 1u);
    EXPECT_EQ(gw_.status()["winners"][0]["login"], again->display);
  }
  EXPECT_EQ(said_.back().rfind("🎉 Nouveau tirage : @", 0), 0u);
}

TEST_F(Giveaways, NothingEligible) {
  ASSERT_TRUE(gw_.start(cfg()));
  enter(kDan, "!giveaway");
  ASSERT_TRUE(gw_.closeEntries());
  auto w = gw_.draw();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "aucun participant éligible");
}

TEST_F(Giveaways, WinnerLinesAreCollectedUntilTheNextStartAndStopKeepsWinners) {
  ASSERT_TRUE(gw_.start(cfg()));
  enter(kAnna, "!giveaway");
  ASSERT_TRUE(gw_.closeEntries());
  ASSERT_TRUE(gw_.draw());
  enter(kBen, "moi aussi");
  enter(kAnna, "<b>merci</b>");
  gw_.stop();
  for (int i = 0; i < 60; ++i) enter(kAnna, "ligne " + std::to_string(i));
  json s = gw_.status();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["participants"], json::array());
  EXPECT_EQ(s["eligible"], 0);
  EXPECT_EQ(s["winners"], json::parse(R"([{"login": "Anna", "sub": false}])"));
  ASSERT_EQ(s["winnerMsgs"].size(), 50u);
  EXPECT_EQ(s["winnerMsgs"][0], "Anna : ligne 10");
  EXPECT_EQ(s["winnerMsgs"][49], "Anna : ligne 59");
  ASSERT_TRUE(gw_.start(cfg()));
  EXPECT_TRUE(gw_.status()["winnerMsgs"].is_null());
  EXPECT_EQ(gw_.status()["winners"], json::array());
}

TEST_F(Giveaways, ChatThatCannotStartKeepsThePreviousGiveaway) {
  ASSERT_TRUE(gw_.start(cfg()));
  enter(kAnna, "!giveaway");
  ASSERT_TRUE(gw_.closeEntries());
  ASSERT_TRUE(gw_.draw());
  chatError_ = "hors ligne";
  auto st = gw_.start(cfg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "chat : hors ligne");
  json s = gw_.status();
  EXPECT_EQ(s["state"], "drawn");
  EXPECT_EQ(s["entries"], 1);
  EXPECT_EQ(s["winners"].size(), 1u);
}

TEST_F(Giveaways, TicketsAreBoundedAndWeighTheDraw) {
  // Two subscribers with 3 tickets and one viewer: the viewer wins a single
  // draw with probability 1/7.
  ASSERT_TRUE(gw_.start(cfg(1, 3)));
  for (const auto& v : {kAnna, kCleo, Viewer{"106", "fay", "Fay", "subscriber/1"}})
    enter(v, "!giveaway");
  ASSERT_TRUE(gw_.closeEntries());
  const int n = 7000;
  std::map<std::string, int> wins;
  for (int i = 0; i < n; ++i) ++wins[(*gw_.draw())[0].login];
  // Binomial(7000, 1/7): sd ~ 29; 6 sd either side.
  EXPECT_NEAR(wins["anna"], 1000, 180);
  EXPECT_NEAR(wins["cleo_fr"], 3000, 250);
  EXPECT_NEAR(wins["fay"], 3000, 250);

  // A huge ticket count is cut to the bound.
  std::vector<Entrant> pool(2);
  pool[0].tickets = kMaxSubTickets;
  pool[1].tickets = 1;
  EXPECT_EQ(pickIndex(pool, 0), 0u);
  EXPECT_EQ(pickIndex(pool, kMaxSubTickets - 1), 0u);
  EXPECT_EQ(pickIndex(pool, kMaxSubTickets), 1u);
  ASSERT_TRUE(gw_.start(cfg(1, 2000000000)));
  enter(kCleo, "!giveaway");
  enter(kAnna, "!giveaway");
  ASSERT_TRUE(gw_.closeEntries());
  int anna = 0;
  for (int i = 0; i < 2020; ++i) anna += (*gw_.draw())[0].login == "anna";
  EXPECT_GT(anna, 0);  // 1 ticket in 101: about 20 wins, never none
}

TEST(GiveawayAnnouncement, ManyWinnersAreSplitIntoChatSizedMessages) {
  std::vector<std::string> said;
  GiveawayDeps d;
  d.startChat = [] { return okStatus(); };
  d.say = [&](const std::string& t) {
    said.push_back(t);
    return okStatus();
  };
  Giveaway gw(std::move(d));
  GiveawayConfig c;
  c.winners = kMaxWinners;
  ASSERT_TRUE(gw.start(c));
  for (int i = 0; i < 40; ++i)
    gw.onMessage(chatMsg({std::to_string(1000 + i), "viewer_with_a_long_name" + std::to_string(i),
                          "V" + std::to_string(i), ""},
                         "!giveaway"));
  ASSERT_TRUE(gw.closeEntries());
  ASSERT_TRUE(gw.draw());
  ASSERT_GT(said.size(), 1u);
  int mentions = 0;
  for (const auto& t : said) {
    EXPECT_LE(charCount(t), kChatMessageMax);
    EXPECT_EQ(t.rfind("🎉 Gagnant(s) du giveaway : @", 0), 0u) << t;
    for (size_t at = t.find('@'); at != std::string::npos; at = t.find('@', at + 1)) ++mentions;
  }
  EXPECT_EQ(mentions, 40);
}

}  // namespace
}  // namespace brivo::bot

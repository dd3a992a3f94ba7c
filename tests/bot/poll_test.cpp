// Chat polls in the bot engine: votes from real chat lines, the weighted
// counts in the status, the winner and the announcements BrivoBot makes,
// the bounds of a poll and a failed announcement shown in the status.
#include <gtest/gtest.h>

#include "bot/engine.h"
#include "chat_lines.h"
#include "support/testsupport.h"

namespace brivo::bot {
namespace {

using nlohmann::json;
using testing::chatMsg;
using testing::Viewer;

const Viewer kAnna{"101", "anna", "Anna", ""};
const Viewer kBen{"102", "ben", "Ben", ""};
const Viewer kCleo{"103", "cleo", "Cléo", "subscriber/12"};
const Viewer kDan{"104", "dan", "Dan", "moderator/1"};

class Polls : public ::testing::Test {
 protected:
  Polls() : engine_(deps()) { engine_.load(); }

  BotDeps deps() {
    BotDeps d;
    d.dataDir = dir_.path();
    d.hasAccount = [] { return true; };
    d.startChat = [this]() -> Status {
      ++chatStarts_;
      if (!chatError_.empty()) return Error(chatError_);
      return okStatus();
    };
    d.say = [this](const std::string& text) -> Status {
      said_.push_back(text);
      if (!sayError_.empty()) return Error(sayError_);
      return okStatus();
    };
    return d;
  }
  json poll() { return engine_.status()["poll"]; }
  void vote(const Viewer& v, const std::string& text) { engine_.onMessage(chatMsg(v, text)); }

  test::TempDir dir_;
  int chatStarts_ = 0;
  std::string chatError_;
  std::string sayError_;
  std::vector<std::string> said_;
  BotEngine engine_;
};

TEST(PollChoice, OnlyAWholeNumberInRangeIsAVote) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"1", 1},     {" 02 ", 2}, {"+1", 1},  {"3", 3},
      {"\t2\t", 2}, {"1a", 0},   {"0", 0},   {"4", 0},
      {"-1", 0},    {"", 0},     {"  ", 0},  {"+", 0},
      {"1 2", 0},   {"١", 0},    {"2.0", 0}, {"99999999999999999999", 0},
      {"0003", 3}};
  for (const auto& [text, want] : cases) EXPECT_EQ(pollChoice(text, 3), want) << '"' << text << '"';
}

TEST_F(Polls, VotesAreCountedLiveAndALaterVoteReplacesTheFirst) {
  ASSERT_TRUE(engine_.pollStart("Quelle map ?", {"Mirage", "Inferno", "Nuke"}, false));
  EXPECT_EQ(chatStarts_, 1);
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0],
            "📊 Sondage : Quelle map ? — Vote en tapant 1 = Mirage | 2 = Inferno | 3 = Nuke");
  vote(kAnna, "2");
  vote(kAnna, "1");  // replaces her vote for 2
  vote(kBen, " 02 ");
  vote(kBen, "1a");  // not a vote: Ben's 2 stays
  vote(kCleo, "+3");
  vote(kDan, "0");
  vote(kDan, "4");
  json p = poll();
  EXPECT_TRUE(p["open"]);
  EXPECT_EQ(p["question"], "Quelle map ?");
  EXPECT_EQ(p["counts"], json({1, 1, 1}));
  EXPECT_EQ(p["total"], 3);
}

TEST_F(Polls, ASubscribersVoteWeighsTwoWhenAsked) {
  ASSERT_TRUE(engine_.pollStart("Q", {"A", "B"}, true));
  vote(kCleo, "2");
  vote(kAnna, "1");
  EXPECT_EQ(poll()["counts"], json({1, 2}));
  EXPECT_EQ(poll()["total"], 3);
  engine_.pollStop();
  EXPECT_EQ(said_.back(), "📊 Résultat « Q » : B (2 vote(s) sur 3)");

  // Without the switch the same vote weighs one.
  ASSERT_TRUE(engine_.pollStart("Q", {"A", "B"}, false));
  vote(kCleo, "2");
  EXPECT_EQ(poll()["counts"], json({0, 1}));
}

TEST_F(Polls, TheFirstOfTheTopOptionsWinsAndStoppingTwiceAnnouncesOnce) {
  ASSERT_TRUE(engine_.pollStart("Arme ?", {"AK", "M4", "AWP"}, false));
  const std::vector<std::pair<Viewer, std::string>> votes = {{kAnna, "1"},
                                                             {kBen, "1"},
                                                             {kCleo, "2"},
                                                             {kDan, "2"},
                                                             {{"105", "eve", "Eve", ""}, "1"},
                                                             {{"106", "fay", "Fay", ""}, "2"},
                                                             {{"107", "gus", "Gus", ""}, "3"}};
  for (const auto& [v, t] : votes) vote(v, t);
  engine_.pollStop();
  engine_.pollStop();
  ASSERT_EQ(said_.size(), 2u);
  EXPECT_EQ(said_[1], "📊 Résultat « Arme ? » : AK (3 vote(s) sur 7)");
  // Closed: the result stays visible, later votes are ignored.
  vote({"108", "hal", "Hal", ""}, "3");
  json p = poll();
  EXPECT_FALSE(p["open"]);
  EXPECT_EQ(p["counts"], json({3, 3, 1}));
}

TEST_F(Polls, NoVotesAndEmptyOrTooLongPolls) {
  ASSERT_TRUE(engine_.pollStart("Q", {"A", "B"}, false));
  engine_.pollStop();
  EXPECT_EQ(said_.back(), "📊 Sondage terminé : aucun vote.");

  said_.clear();
  auto bad = [&](const std::string& q, std::vector<std::string> opts) {
    auto st = engine_.pollStart(q, opts, false);
    return st ? std::string() : st.error().message();
  };
  EXPECT_EQ(bad("", {"A", "B"}), "il faut une question et au moins 2 options");
  EXPECT_EQ(bad("Q", {"A"}), "il faut une question et au moins 2 options");
  EXPECT_EQ(bad("Q", std::vector<std::string>(11, "x")), "au plus 10 options");
  // 10 options of 60 characters cannot be announced in one chat message.
  EXPECT_EQ(bad("Q", std::vector<std::string>(10, std::string(60, 'x'))),
            "sondage trop long pour un message du chat (500 caractères au plus)");
  // Accented and emoji characters count once each: this one just fits.
  std::string q(500 - charCount("📊 Sondage :  — Vote en tapant 1 = é | 2 = é") - 1, 'q');
  EXPECT_EQ(bad(q + "é", {"é", "é"}), "");
  EXPECT_EQ(charCount(said_.back()), 500u);
  EXPECT_EQ(said_.size(), 1u);  // refused polls say nothing
  EXPECT_TRUE(poll()["open"]);
}

TEST_F(Polls, ChatThatCannotStartLeavesThePreviousPoll) {
  ASSERT_TRUE(engine_.pollStart("Q", {"A", "B"}, false));
  vote(kAnna, "2");
  chatError_ = "pas de compte Twitch";
  auto st = engine_.pollStart("Autre", {"C", "D"}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "chat : pas de compte Twitch");
  json p = poll();
  EXPECT_EQ(p["question"], "Q");
  EXPECT_EQ(p["counts"], json({0, 1}));
}

TEST_F(Polls, AFailedAnnouncementShowsInTheStatusUntilTheNextPoll) {
  sayError_ = "serveur injoignable : connexion refusée";
  ASSERT_TRUE(engine_.pollStart("Q", {"A", "B"}, false));
  EXPECT_EQ(poll()["announceError"],
            "annonce du sondage non envoyée : serveur injoignable : connexion refusée");
  sayError_.clear();
  ASSERT_TRUE(engine_.pollStart("Q2", {"A", "B"}, false));
  EXPECT_EQ(poll()["announceError"], "");
}

TEST_F(Polls, AChatLineWithBitsIsAlsoAVote) {
  test::writeText(dir_ / "bot.json", R"({"visualsEnabled": true})");
  engine_.load();
  ASSERT_TRUE(engine_.pollStart("Q", {"A", "B"}, false));
  auto m = chatMsg(kAnna, "2");
  m.bits = 100;
  engine_.onMessage(m);
  EXPECT_EQ(poll()["counts"], json({0, 1}));
  auto alerts = engine_.alertsSince(0);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, "bits");
}

}  // namespace
}  // namespace brivo::bot

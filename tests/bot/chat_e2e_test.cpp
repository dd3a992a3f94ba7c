// End to end: the bot feature started as the program starts it, its chat
// connection dialled through BRIVO_CHAT_ADDR to the TLS chat stand-in, and
// Twitch's own sample lines (subs, gifts, raids, bits) coming out of
// /alertbox/events as alerts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bot/feature.h"
#include "common/files.h"
#include "common/status_values.h"
#include "companion/botremote.h"
#include "platform/secrets_file.h"
#include "program_fixture.h"
#include "twitch/chat_hub.h"
#include "twitch/chat_standin.h"
#include "twitch/oauth.h"
#include "twitch/oauth_standins.h"

namespace brivo::bot {
namespace {

using nlohmann::json;
using twitch::testing::IrcStandIn;
using twitch::testing::testCerts;

using testing::BotInTheProgram;
using testing::NoBrowser;
using testing::sampleLines;
using testing::withTag;

TEST(ChatToAlertBox, TwitchSampleLinesBecomeAlerts) {
  IrcStandIn chatServer(testCerts().cert, testCerts().key);
  setenv("BRIVO_CHAT_ADDR", ("localhost:" + std::to_string(chatServer.port())).c_str(), 1);
  twitch::ChatServer where = twitch::chatServerFromEnv();
  unsetenv("BRIVO_CHAT_ADDR");
  EXPECT_EQ(where.host, "localhost");
  ASSERT_EQ(where.port, std::to_string(chatServer.port()));
  where.caFile = testCerts().ca;  // the program takes it from SSL_CERT_FILE

  test::TempDir dir;
  test::writeText(dir / "bot.json", R"({"visualsEnabled": true})");
  auto log = std::make_shared<MemoryLogger>();
  ConfigStore store;
  store.update([](Config& c) {
    c.oauthRefreshToken = "rt-1";
    c.twitchUserId = "4242";
    c.twitchLogin = "Streamer";
  });
  SystemClock clock;
  http::Client http;
  test::StandIn svc;
  platform::KeyFileCipher cipher(dir / "secret.key");
  NoBrowser opener;
  twitch::TwitchSettings settings;
  settings.tokenBase = settings.helixBase = svc.base();
  twitch::TwitchAuth account(twitch::TwitchAuthDeps{
      store, dir / "config.json", cipher, http, clock, *log, opener, settings, {}, {}});
  companion::BotRemote remote(companion::BotRemoteDeps{http, store, clock, *log, {}, svc.base()});
  twitch::ChatHub hub(
      twitch::ChatHubDeps{[&store] { return store.get().twitchLogin; }, clock, *log, where});
  web::Routes control, hudRoutes;
  StatusValues status;
  TaskGroup tasks;
  platform::Platform plat;
  FeatureContext ctx{dir.path(), control, hudRoutes,           0,      0,     hub,  account,
                     remote,     store,   dir / "config.json", status, tasks, http, plat,
                     clock,      log};
  BotFeature feature;
  ASSERT_TRUE(feature.start(ctx));
  test::RouteServer server(control);

  // Alerts are on and an account is signed in: the feature starts chat.
  auto hello = chatServer.waitLines(0, 3);
  ASSERT_EQ(hello.size(), 3u);
  EXPECT_EQ(hello[2], "JOIN #streamer");
  ASSERT_TRUE(twitch::testing::eventually([&] { return hub.connected(); }));

  auto samples = sampleLines();
  ASSERT_GE(samples.size(), 5u);
  const std::string bits = samples[2];   // ronni, bits=100
  const std::string resub = samples[3];  // ronni, resub of 6 months
  const std::string gift = samples[4];   // TWW2 gifts one sub
  // Twitch documents no sample for these: built from the real lines with
  // the tags its documentation describes.
  const std::string sub = withTag(resub, "msg-id", "sub");
  const std::string gift5 =
      withTag(withTag(gift, "msg-id", "submysterygift"), "msg-param-mass-gift-count", "5");
  const std::string raid =
      withTag(withTag(withTag(resub, "msg-id", "raid"), "msg-param-displayName", "Raideuse"),
              "msg-param-viewerCount", "42");
  for (const auto& l : {sub, gift5, raid, bits, resub, gift, samples[0], samples[9]})
    ASSERT_TRUE(chatServer.sendLine(l));

  json events;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto r = server.client().Get("/alertbox/events?since=0");
        if (!r || r->status != 200) return false;
        events = json::parse(r->body)["events"];
        return events.size() >= 6;
      },
      std::chrono::seconds(30)));
  std::vector<std::tuple<std::string, std::string, int>> got;
  for (const auto& e : events) got.emplace_back(e["kind"], e["user"], e["count"]);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, int>>{{"sub", "ronni", 1},
                                                                         {"gift", "TWW2", 5},
                                                                         {"raid", "Raideuse", 42},
                                                                         {"bits", "ronni", 100},
                                                                         {"sub", "ronni", 1},
                                                                         {"gift", "TWW2", 1}}));
  EXPECT_EQ(events[2]["text"], "Raideuse débarque avec 42 viewers !");
  EXPECT_EQ(events[0]["id"], 1);

  auto st = server.client().Get("/bot/status");
  ASSERT_TRUE(st && st->status == 200);
  EXPECT_EQ(json::parse(st->body)["chatConnected"], true);

  hub.stop();
  tasks.stop();
}

// Real sub and gift lines: anonymous gifts named "Anonyme" (never the
// channel that their tags name), mass gifts counted once by the alert and
// by the sub goal, the plan on every card, a resub's months and message.
class SubsThroughChat : public BotInTheProgram {};

TEST_F(SubsThroughChat, EveryKindOfSubReachesTheAlertsAndTheGoal) {
  subs_.set(200, 1);  // only the broadcaster: the goal starts at 0
  auto r = server_->client().Post("/subgoal/config", R"({"enabled": true, "goal": 100})",
                                  "application/json");
  ASSERT_TRUE(r && r->status == 204);
  ASSERT_TRUE(twitch::testing::eventually([&] { return state()["synced"] == true; }));
  ASSERT_TRUE(twitch::testing::eventually([&] { return hub_->connected(); }));

  auto lines = sampleLines("subs.txt");
  ASSERT_EQ(lines.size(), 11u);
  // The anonymous mass gift, then its recipients as Twitch sends them (the
  // 2024 recipient line, here under the anonymous account).
  std::vector<std::string> send = {lines[0]};
  for (const char* who : {"r1", "r2", "r3"})
    send.push_back(withTag(withTag(withTag(lines[10], "login", "ananonymousgifter"), "display-name",
                                   "AnAnonymousGifter"),
                           "msg-param-recipient-user-name", who));
  for (size_t i = 1; i < lines.size(); ++i) send.push_back(lines[i]);
  sendThenMark(send);

  struct Want {
    std::string kind, user;
    int count;
    std::string text, plan;
    int months;
    std::string message;
  };
  const std::vector<Want> want = {
      {"gift", "Anonyme", 15, "Anonyme offre 15 sub(s) !", "2000", 0, ""},
      {"gift", "Anonyme", 1, "Anonyme offre 1 sub(s) !", "1000", 0, ""},
      {"gift", "Anonyme", 1, "Anonyme offre 1 sub(s) !", "1000", 0, ""},
      {"gift", "Anonyme", 10, "Anonyme offre 10 sub(s) !", "1000", 0, ""},
      {"sub", "fallenseraphhh", 1, "fallenseraphhh vient de s'abonner !", "Prime", 0, ""},
      {"sub", "Gutrin", 1, "Gutrin vient de s'abonner !", "1000", 2, "xqcL"},
      {"sub", "rene_rs", 1, "rene_rs vient de s'abonner !", "Prime", 11, ""},
      {"gift", "AdamAtReflectStudios", 20, "AdamAtReflectStudios offre 20 sub(s) !", "1000", 0, ""},
      {"gift", "AdamAtReflectStudios", 1, "AdamAtReflectStudios offre 1 sub(s) !", "1000", 0, ""},
      {"gift", "ShyRyan", 5, "ShyRyan offre 5 sub(s) !", "1000", 0, ""},
  };
  auto events = json::parse(server_->client().Get("/alertbox/events?since=0")->body)["events"];
  ASSERT_EQ(events.size(), want.size() + 1);  // and the mark
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = events[i];
    const auto& w = want[i];
    EXPECT_EQ(e["kind"], w.kind) << i;
    EXPECT_EQ(e["user"], w.user) << i;
    EXPECT_EQ(e["count"], w.count) << i;
    EXPECT_EQ(e["text"], w.text) << i;
    EXPECT_EQ(e["plan"], w.plan) << i;
    EXPECT_EQ(e["months"], w.months) << i;
    EXPECT_EQ(e["message"], w.message) << i;
  }
  // Gifts 15 + 1 + 1 + 10 + 20 + 1 + 5 and one new sub; resubs were counted
  // by Twitch already.
  EXPECT_EQ(state()["count"], 54);
}

}  // namespace
}  // namespace brivo::bot

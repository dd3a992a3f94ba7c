#pragma once
// The bot feature started as the program starts it, with the companion
// service and Helix as loopback stand-ins, the TLS chat stand-in sending
// Twitch's lines, and the control routes (the panel page included) served
// on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bot/feature.h"
#include "common/files.h"
#include "common/status_values.h"
#include "companion/botremote.h"
#include "control/panel_page.h"
#include "platform/secrets_file.h"
#include "twitch/chat_hub.h"
#include "twitch/chat_standin.h"
#include "twitch/oauth.h"
#include "twitch/oauth_standins.h"

namespace brivo::bot::testing {

using nlohmann::json;

class NoBrowser : public platform::Opener {
 public:
  Status openUrl(const std::string&) override { return okStatus(); }
  Status openFolder(const std::filesystem::path&) override { return okStatus(); }
};

inline std::vector<std::string> sampleLines(const char* file = "samples.txt") {
  std::ifstream in(test::fixturesDir() / "twitch-irc" / file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// `line` with the value of tag `key` replaced (or added when absent).
inline std::string withTag(std::string line, const std::string& key, const std::string& value) {
  auto tagsEnd = line.find(' ');
  auto at = line.find(key + "=");
  while (at != std::string::npos && at < tagsEnd && line[at - 1] != ';' && line[at - 1] != '@')
    at = line.find(key + "=", at + 1);
  if (at == std::string::npos || at > tagsEnd) return line.insert(tagsEnd, ";" + key + "=" + value);
  auto end = line.find_first_of("; ", at);
  return line.replace(at + key.size() + 1, end - at - key.size() - 1, value);
}

// Helix's subscriptions answer, changed by the test.
struct HelixSubs {
  std::mutex mu;
  int status = 200;
  int total = 0;
  void set(int s, int t) {
    std::lock_guard lk(mu);
    status = s;
    total = t;
  }
};

// The bot feature as the program starts it, against the stand-ins.
class BotInTheProgram : public ::testing::Test {
 protected:
  BotInTheProgram()
      : chatServer_(twitch::testing::testCerts().cert, twitch::testing::testCerts().key) {
    svc_.reply("/oauth/refresh", 200, R"({"access_token":"at-9","expires_in":3600})");
    helix_.on("/helix/subscriptions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(subs_.mu);
      const bool signedIn = req.get_header_value("Authorization") == "Bearer at-9" &&
                            req.get_param_value("broadcaster_id") == "4242" &&
                            req.get_param_value("first") == "1";
      res.status = signedIn ? subs_.status : 401;
      res.set_content(json{{"data", json::array()}, {"total", subs_.total}}.dump(),
                      "application/json");
    });
    // Visual alerts on: an alert for a raid shows that chat handed over
    // every line sent before it.
    test::writeText(dir_ / "bot.json", R"({"visualsEnabled": true})");
    store_.update([](Config& c) {
      c.oauthRefreshToken = "rt-1";
      c.twitchUserId = "4242";
      c.twitchLogin = "Streamer";
    });
    settings_.tokenBase = svc_.base();
    settings_.helixBase = helix_.base();
    account_ = std::make_unique<twitch::TwitchAuth>(twitch::TwitchAuthDeps{
        store_, dir_ / "config.json", cipher_, http_, clock_, *log_, opener_, settings_, {}, {}});
    twitch::ChatServer where;
    where.host = "localhost";
    where.port = std::to_string(chatServer_.port());
    where.caFile = twitch::testing::testCerts().ca;
    hub_ = std::make_unique<twitch::ChatHub>(
        twitch::ChatHubDeps{[this] { return store_.get().twitchLogin; }, clock_, *log_, where});
    ctx_ = std::make_unique<FeatureContext>(
        FeatureContext{dir_.path(), control_, hudRoutes_, 0, 0, *hub_, *account_, remote_, store_,
                       dir_ / "config.json", status_, tasks_, http_, plat_, clock_, log_});
    EXPECT_TRUE(feature_.start(*ctx_));
    // The control panel, as the control server serves it.
    control::registerPanelPage(control_, {});
    server_ = std::make_unique<test::RouteServer>(control_);

    auto samples = sampleLines();
    EXPECT_GE(samples.size(), 5u);
    resub_ = samples.at(3);  // ronni, resub of 6 months
    sub_ = withTag(resub_, "msg-id", "sub");
    gift5_ = withTag(withTag(samples.at(4), "msg-id", "submysterygift"),
                     "msg-param-mass-gift-count", "5");
  }
  ~BotInTheProgram() override {
    hub_->stop();
    tasks_.stop();
  }

  json state() {
    auto r = server_->client().Get("/subgoal/state");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body) : json();
  }
  // Sends `lines`, then a raid, and waits for the raid's alert.
  void sendThenMark(const std::vector<std::string>& lines) {
    const std::string mark = "Repère" + std::to_string(++marks_);
    for (const auto& l : lines) ASSERT_TRUE(chatServer_.sendLine(l));
    ASSERT_TRUE(chatServer_.sendLine(
        withTag(withTag(withTag(resub_, "msg-id", "raid"), "msg-param-displayName", mark),
                "msg-param-viewerCount", "3")));
    ASSERT_TRUE(twitch::testing::eventually([&] {
      for (const auto& a : feature_.engine()->alertsSince(0))
        if (a.user == mark) return true;
      return false;
    }));
  }

  test::TempDir dir_;
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  twitch::testing::IrcStandIn chatServer_;
  test::StandIn svc_, helix_;
  HelixSubs subs_;
  ConfigStore store_;
  SystemClock clock_;
  http::Client http_;
  platform::KeyFileCipher cipher_{dir_ / "secret.key"};
  NoBrowser opener_;
  twitch::TwitchSettings settings_;
  std::unique_ptr<twitch::TwitchAuth> account_;
  companion::BotRemote remote_{
      companion::BotRemoteDeps{http_, store_, clock_, *log_, {}, svc_.base()}};
  std::unique_ptr<twitch::ChatHub> hub_;
  web::Routes control_, hudRoutes_;
  StatusValues status_;
  TaskGroup tasks_;
  platform::Platform plat_;
  std::unique_ptr<FeatureContext> ctx_;
  BotFeature feature_;
  std::unique_ptr<test::RouteServer> server_;
  std::string resub_, sub_, gift5_;
  int marks_ = 0;
};

}  // namespace brivo::bot::testing

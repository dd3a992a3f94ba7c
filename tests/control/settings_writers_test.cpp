// Every writer of the settings (panel saves, game switch, filler upload,
// Twitch sign-in, renewal and disconnect) reads, changes, saves and
// publishes as one operation: an overlapping save never undoes another.
#include <gtest/gtest.h>

#include <thread>

#include "control/control_fixture.h"
#include "platform/http_client.h"
#include "twitch/oauth.h"

namespace brivo::test {
namespace {

using nlohmann::json;

TEST(SettingsWriters, APanelSaveNeverUndoesATwitchDisconnect) {
  ControlFixture f;
  Config cur = defaultConfig();
  cur.streamKey = "live_key";
  cur.oauthRefreshToken = "rt-old";
  cur.twitchUserId = "42";
  cur.twitchLogin = "streamer";
  f.config.set(cur);
  f.start();
  http::Client http;
  FakeClock clock;
  MemoryLogger log;
  twitch::TwitchAuth auth(twitch::TwitchAuthDeps{f.config,
                                                 f.dir / "config.json",
                                                 f.cipher,
                                                 http,
                                                 clock,
                                                 log,
                                                 f.opener,
                                                 twitch::TwitchSettings{},
                                                 nullptr,
                                                 {}});

  // The panel's save is under way (enciphering the key) when the streamer
  // signs out of Twitch in another tab.
  f.cipher.sealDelayMs = 300;
  std::thread panel([&] {
    auto r = f.client().Post("/config", R"({"overlayLabel":"RETARD"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  });
  while (f.cipher.sealCalls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auth.disconnectTwitch();
  panel.join();

  Config now = f.config.get();
  EXPECT_EQ(now.oauthRefreshToken, "");
  EXPECT_EQ(now.twitchLogin, "");
  EXPECT_EQ(now.overlayLabel, "RETARD");
  auto disk = json::parse(readText(f.dir / "config.json"));
  EXPECT_EQ(disk["oauthRefreshToken"], "");
  EXPECT_EQ(disk["twitchLogin"], "");
  EXPECT_EQ(disk["overlayLabel"], "RETARD");
}

}  // namespace
}  // namespace brivo::test

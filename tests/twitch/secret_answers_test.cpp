// Answers that carry a secret (the stream key, tokens) are never quoted in
// an error, even when they cannot be read: the JSON parser's own message
// quotes what it last read.
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/secrets_file.h"
#include "support/testsupport.h"
#include "twitch/oauth.h"
#include "twitch/oauth_standins.h"

namespace brivo::twitch {
namespace {

class NoBrowser : public platform::Opener {
 public:
  Status openUrl(const std::string&) override { return okStatus(); }
  Status openFolder(const std::filesystem::path&) override { return okStatus(); }
};

TEST(SecretAnswers, UnreadableAnswersAreReportedWithoutTheirText) {
  test::TempDir dir;
  platform::KeyFileCipher cipher(dir / "secret.key");
  ConfigStore store;
  store.update([](Config& c) {
    c.oauthRefreshToken = "rt-stored";
    c.twitchUserId = "4242";
  });
  http::Client http;
  FakeClock clock;
  MemoryLogger log;
  NoBrowser opener;
  test::StandIn companion, helix;
  TwitchSettings settings;
  settings.tokenBase = companion.base();
  settings.helixBase = helix.base();
  TwitchAuth auth(TwitchAuthDeps{
      store, dir / "config.json", cipher, http, clock, log, opener, settings, nullptr, {}});

  // A refresh answer cut in the middle of its tokens.
  companion.reply("/oauth/refresh", 200,
                  R"({"access_token":"at-SECRET-1","refresh_token":"rt-SEC)");
  auto refreshed = auth.ensureAccessToken();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "réponse du serveur OAuth illisible (HTTP 200)");

  // A stream key answer cut in the middle of the key.
  companion.reply("/oauth/refresh", 200,
                  R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})");
  helix.reply("/helix/streams/key", 200, R"({"data":[{"stream_key":"live_123_SECRETKEY)");
  auto key = auth.fetchStreamKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "réponse Twitch illisible (HTTP 200)");
  for (auto& l : log.lines()) {
    EXPECT_EQ(l.msg.find("SECRET"), std::string::npos) << l.msg;
    EXPECT_EQ(l.msg.find("rt-"), std::string::npos) << l.msg;
  }
}

}  // namespace
}  // namespace brivo::twitch

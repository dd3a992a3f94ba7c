// The sign-in comes back to the control server's real port, and without a
// browser the address is given to the user instead of vanishing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/http_client.h"
#include "platform/secrets_file.h"
#include "support/testsupport.h"
#include "twitch/oauth.h"
#include "twitch/oauth_standins.h"

namespace brivo::twitch {
namespace {

// Fails every request, which forces the sign-in onto the path where no browser can be opened.
class NoBrowser : public platform::Opener {
 public:
  Status openUrl(const std::string&) override { return Error("aucun affichage"); }
  Status openFolder(const std::filesystem::path&) override { return Error("aucun affichage"); }
};

TEST(SignInRedirect, FollowsTheMovedControlPort) {
  ::setenv("BRIVO_CONTROL_PORT", "7301", 1);
  // The environment is read during this call, so `s` keeps port 7301 after the variable is
  // removed. The last check reads it again and gets the default 7265.
  TwitchSettings s = TwitchSettings::fromEnv();
  ::unsetenv("BRIVO_CONTROL_PORT");
  EXPECT_EQ(s.redirectUri(), "http://localhost:7301/oauth/callback");
  EXPECT_NE(authorizeURL(s, "st").find("redirect_uri=http%3A%2F%2Flocalhost%3A7301%2Foauth%2F"),
            std::string::npos);
  EXPECT_EQ(TwitchSettings::fromEnv().redirectUri(), "http://localhost:7265/oauth/callback");
}

TEST(SignInRedirect, WithoutBrowserTheAddressIsLoggedAndTheExchangeUsesThePort) {
  test::TempDir dir;
  platform::KeyFileCipher cipher(dir / "secret.key");
  ConfigStore store;
  http::Client http;
  FakeClock clock;
  MemoryLogger log;
  NoBrowser opener;
  test::StandIn companion;
  companion.reply("/oauth/exchange", 500, "{}");
  TwitchSettings settings;
  settings.authBase = "https://id.example.test";
  settings.tokenBase = companion.base();
  settings.controlPort = 7302;
  TwitchAuth auth(TwitchAuthDeps{
      store, dir / "config.json", cipher, http, clock, log, opener, settings, nullptr, {}});

  auth.startOAuth();
  std::string url;
  // Keeps the last matching log message whole, not just the address in it, so the checks below
  // search for parts instead of comparing.
  for (auto& l : log.lines())
    if (l.msg.find("https://id.example.test/oauth2/authorize?") != std::string::npos) url = l.msg;
  ASSERT_FALSE(url.empty()) << "the address was not given to the user";
  EXPECT_NE(url.find("state=" + auth.pendingStateForTest()), std::string::npos);
  EXPECT_NE(url.find("localhost%3A7302"), std::string::npos);

  EXPECT_FALSE(auth.handleOAuthCode("code-1", auth.pendingStateForTest()));
  auto seen = companion.seen("/oauth/exchange");
  ASSERT_EQ(seen.size(), 1u);
  // The port must match the one in the authorization address, since OAuth expects the code
  // exchange to repeat the same redirect address.
  EXPECT_EQ(seen[0].json()["redirectUri"], "http://localhost:7302/oauth/callback");
}

}  // namespace
}  // namespace brivo::twitch

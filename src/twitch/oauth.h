#pragma once
// Twitch sign-in (authorisation-code flow ending on the control server) and
// the access token used by every Helix call. The application secret stays on
// the companion service, which performs the token exchange and refresh.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/task_group.h"
#include "feature/twitch_account.h"
#include "platform/http_client.h"
#include "platform/platform.h"

namespace brivo::twitch {

inline constexpr const char* kScopes =
    "channel:read:stream_key chat:read chat:edit moderator:read:followers "
    "moderator:manage:banned_users moderator:manage:chat_messages channel:read:subscriptions";
inline constexpr const char* kStateError = "state invalide (requête non initiée par l'app)";

// Addresses and identity of the Twitch application. Defaults are the real
// services; fromEnv() lets tests and local set-ups move them.
struct TwitchSettings {
  // Client id of Brivo's registered Twitch application (30 lowercase letters
  // and digits); the built-in value is a placeholder to replace with the
  // registered id at release. Env: BRIVO_TWITCH_CLIENT_ID.
  std::string clientId = "brivoclientid00000000000000000";
  // Origin of the authorisation page (path /oauth2/authorize is added).
  // Env: BRIVO_TWITCH_AUTH_BASE.
  std::string authBase = "https://id.twitch.tv";
  // Origin of the Helix API (paths start with /helix/). Env: BRIVO_HELIX_BASE.
  std::string helixBase = "https://api.twitch.tv";
  // Companion service address for the token exchange and refresh. BRIVO_API
  // does not move it; env: BRIVO_OAUTH_API.
  std::string tokenBase = "https://api.brivo.app";
  // Bounds of the token and Helix calls (an unanswered call must not hold
  // the relay's publish or a poller forever).
  http::Limits tokenLimits{std::chrono::seconds(30), 1u << 20, false};
  http::Limits helixLimits{std::chrono::seconds(30), 4u << 20, false};
  // Port of the control server, where the sign-in comes back
  // (BRIVO_CONTROL_PORT moves both).
  int controlPort = 7265;

  // http://localhost:<controlPort>/oauth/callback
  std::string redirectUri() const;

  // Defaults, overridden by the non-empty environment variables above (and
  // the control port by BRIVO_CONTROL_PORT).
  static TwitchSettings fromEnv();
};

// Token record answered by the companion service.
struct TokenResp {
  std::string accessToken;   // access_token
  std::string refreshToken;  // refresh_token
  int64_t expiresIn = 0;     // expires_in, seconds
};

// 16 bytes from the OS cryptographic source as 32 lowercase hex characters.
Result<std::string> randState();

// Authorisation page address for `state` (form encoding, keys sorted).
std::string authorizeURL(const TwitchSettings& s, const std::string& state);

struct TwitchUser {
  std::string id;
  std::string login;
};

using ::brivo::Follower;

// Everything the Twitch account needs, handed over by main.
struct TwitchAuthDeps {
  ConfigStore& config;
  std::filesystem::path configPath;  // config.json
  SecretCipher& cipher;
  const http::Client& http;
  Clock& clock;
  Logger& log;
  platform::Opener& opener;
  TwitchSettings settings;
  // Clears the relay's error text shown in the panel (disconnect).
  std::function<void(const std::string&)> setRelayErr;
  // Each runs in a task of its own after a successful sign-in (channel
  // registration, companion status invalidation).
  std::vector<std::function<void()>> afterSignIn;
  // Where those tasks run; a group of the account's own when none is given.
  TaskGroup* tasks = nullptr;
};

class TwitchAuth : public TwitchAccount {
 public:
  explicit TwitchAuth(TwitchAuthDeps deps);
  ~TwitchAuth() override;  // waits for the after-sign-in tasks run in its own group
  TwitchAuth(const TwitchAuth&) = delete;
  TwitchAuth& operator=(const TwitchAuth&) = delete;

  const TwitchSettings& settings() const { return d_.settings; }

  // Draws a new state and opens the authorisation page in the browser.
  void startOAuth() override;
  // Completes the sign-in from the callback's code and state.
  Status handleOAuthCode(const std::string& code, const std::string& state) override;
  // One token call to the companion service ("/oauth/exchange" or
  // "/oauth/refresh").
  Result<TokenResp> postTokens(const std::string& path,
                               const std::map<std::string, std::string>& payload);
  void setAccess(const std::string& token, int64_t expiresIn);
  // A usable access token, refreshed through the companion service when
  // missing or within 60 s of its expiry.
  Result<std::string> ensureAccessToken() override;
  // Forgets the account: tokens, state, stored account fields.
  void disconnectTwitch() override;

  // Helix, with the current access token (helix.cpp).
  Result<std::string> fetchStreamKey();
  Result<std::vector<Follower>> fetchFollowers() override;
  Result<int64_t> fetchSubscriptionTotal() override;
  // For the relay: a key provider that asks Helix each time.
  std::function<Result<std::string>()> streamKeyProvider();

  bool connected() const override { return !d_.config.get().oauthRefreshToken.empty(); }
  std::string pendingStateForTest() const;

 private:
  void spawn(std::function<void()> f);

  TwitchAuthDeps d_;
  mutable std::mutex oauthMu_;  // guards the four fields below
  std::string oauthState_;
  std::string accessToken_;
  Clock::TimePoint accessExpiry_{};
  uint64_t generation_ = 0;  // bumped by a disconnect; stale refreshes are dropped

  TaskGroup ownTasks_;  // used when the deps name no group
};

}  // namespace brivo::twitch

#pragma once
// The streamer's Twitch account as features see it: signed in or not, the
// sign-in steps the panel drives, and the Helix reads made with its token
// (the Twitch folder implements it).
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace brivo {

struct Follower {
  std::string userName;
  std::string followedAt;
};

class TwitchAccount {
 public:
  virtual ~TwitchAccount() = default;

  // A refresh token is kept.
  virtual bool connected() const = 0;
  // Opens the browser on Twitch's authorisation page.
  virtual void startOAuth() = 0;
  // The end of the browser part: exchanges `code` when `state` matches.
  virtual Status handleOAuthCode(const std::string& code, const std::string& state) = 0;
  // Forgets the tokens and the account.
  virtual void disconnectTwitch() = 0;
  // A valid access token, refreshed when needed.
  virtual Result<std::string> ensureAccessToken() = 0;
  virtual Result<std::vector<Follower>> fetchFollowers() = 0;
  virtual Result<int64_t> fetchSubscriptionTotal() = 0;
};

}  // namespace brivo

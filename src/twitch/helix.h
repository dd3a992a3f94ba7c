#pragma once
// Authenticated GETs on the Twitch Helix API.
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"
#include "platform/http_client.h"
#include "twitch/oauth.h"

namespace brivo::twitch {

// GET `address` (a full Helix address) with the bearer token and the client
// id; status 200 gives the decoded JSON, any other "Twitch API HTTP %d".
Result<nlohmann::json> helixGet(const http::Client& http, const TwitchSettings& s,
                                const std::string& token, const std::string& address);

// The token's own user ("aucun utilisateur" when Helix lists none).
Result<TwitchUser> fetchTwitchUser(const http::Client& http, const TwitchSettings& s,
                                   const std::string& token);

}  // namespace brivo::twitch

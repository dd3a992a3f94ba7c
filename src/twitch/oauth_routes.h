#pragma once
// Control-server routes of the Twitch sign-in: /oauth/start, /oauth/callback,
// /oauth/disconnect, and the page that ends the browser part of the flow.
#include <string>

#include "twitch/oauth.h"
#include "web/routes.h"

namespace brivo::twitch {

inline constexpr const char* kSignedInMessage =
    "✅ Connecté à Twitch ! Tu peux fermer cet onglet et revenir à Brivo.";

// Ampersand, both quotation marks and both angle brackets as entities.
std::string htmlEscape(const std::string& s);
// The small French result page (always status 200).
void oauthResultPage(web::Response& res, const std::string& message);

void registerOAuthRoutes(web::Routes& routes, TwitchAccount& auth);

}  // namespace brivo::twitch

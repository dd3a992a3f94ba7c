#include "twitch/oauth_routes.h"

namespace brivo::twitch {

std::string htmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void oauthResultPage(web::Response& res, const std::string& message) {
  std::string page =
      "<!doctype html>\n"
      "<html lang=\"fr\"><head><meta charset=\"utf-8\">"
      "<title>Brivo — Connexion Twitch</title>"
      "<style>html,body{height:100%;margin:0}"
      "body{display:flex;align-items:center;justify-content:center;box-sizing:border-box;"
      "background:#0f1116;color:#e8eaed;"
      "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;padding:24px;"
      "text-align:center}</style></head>"
      "<body><h2>" +
      htmlEscape(message) + "</h2></body></html>\n";
  res.status = 200;
  res.setContent(page, "text/html; charset=utf-8");
}

void registerOAuthRoutes(web::Routes& routes, TwitchAccount& auth) {
  // Resets a pending sign-in and opens the browser: POST only.
  routes.handle("/oauth/start", web::Methods::Post,
                [&auth](const web::Request&, web::Response& res) {
                  auth.startOAuth();
                  res.status = 204;
                });
  routes.handle("/oauth/disconnect", web::Methods::Post,
                [&auth](const web::Request&, web::Response& res) {
                  auth.disconnectTwitch();
                  res.status = 204;
                });
  routes.handle("/oauth/callback", web::Methods::Any,
                [&auth](const web::Request& req, web::Response& res) {
                  const std::string error = req.param("error");
                  if (!error.empty()) {
                    oauthResultPage(res, "Autorisation refusée : " + error);
                    return;
                  }
                  auto st = auth.handleOAuthCode(req.param("code"), req.param("state"));
                  if (!st) {
                    oauthResultPage(res, "Échec de la connexion : " + st.error().message());
                    return;
                  }
                  oauthResultPage(res, kSignedInMessage);
                });
}

}  // namespace brivo::twitch

#pragma once
// Access rule of the HUD server: keeps web pages of other origins (and DNS
// rebinding) from driving it, while the game's posts, OBS browser sources,
// local tools and the HUD's own pages work.
#include <string>
#include <string_view>

namespace brivo::hud {

struct RequestHeaders {
  std::string_view method;
  std::string_view host;          // Host header ("" when absent)
  bool hasOrigin = false;
  std::string_view origin;
  bool hasSecFetchSite = false;
  std::string_view secFetchSite;
};

// 1. A non-empty Host (port removed) must be "127.0.0.1", "localhost" or "::1".
// 2. GET and HEAD are then allowed.
// 3. Other methods only without a cross-site Sec-Fetch-Site (absent,
//    "same-origin" or "none") and with no Origin or one of the server's own
//    (http://127.0.0.1:<port>, http://localhost:<port>, http://[::1]:<port>).
bool hudRequestAllowed(const RequestHeaders& r, int port);

inline constexpr const char* kRefusedText = "requête refusée (origine non autorisée)\n";

}  // namespace brivo::hud

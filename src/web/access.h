#pragma once
// The access rule of the local servers, applied to every request before
// routing. It keeps web pages of other origins (and DNS rebinding) from
// driving a server, while the program's own pages, OBS browser sources, the
// game's posts and local tools (no Origin header) work:
// 1. The Host value, without its port when it splits into host and port the
//    way Go's SplitHostPort does ("[::1]:3000" gives "::1", "[::1]" does not
//    split), must be empty, "127.0.0.1", "localhost" or "::1" (exact case).
// 2. GET and HEAD are then allowed.
// 3. Other methods only when Sec-Fetch-Site is absent (or empty),
//    "same-origin" or "none", and Origin is absent (or empty) or one of the
//    server's own origins.
#include <string>
#include <string_view>
#include <vector>

#include "web/message.h"

namespace brivo::web {

inline constexpr std::string_view kRefusedText = "requête refusée (origine non autorisée)";

// "http://127.0.0.1:<port>", "http://localhost:<port>", "http://[::1]:<port>".
std::vector<std::string> loopbackOrigins(int port);

bool requestAllowed(const Request& req, const std::vector<std::string>& allowedOrigins);

}  // namespace brivo::web

#include "hud/access.h"

namespace brivo::hud {
namespace {

// Host value without its port; "[::1]:3000" gives "::1".
std::string_view hostOnly(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return h;
    std::string_view rest = h.substr(close + 1);
    if (rest.empty() || rest.front() == ':') return h.substr(1, close - 1);
    return h;
  }
  auto colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos)
    return h.substr(0, colon);
  return h;
}

}  // namespace

bool hudRequestAllowed(const RequestHeaders& r, int port) {
  std::string_view host = hostOnly(r.host);
  if (!host.empty() && host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  if (r.method == "GET" || r.method == "HEAD") return true;
  if (r.hasSecFetchSite && r.secFetchSite != "same-origin" && r.secFetchSite != "none") return false;
  if (!r.hasOrigin) return true;
  std::string p = std::to_string(port);
  return r.origin == "http://127.0.0.1:" + p || r.origin == "http://localhost:" + p ||
         r.origin == "http://[::1]:" + p;
}

}  // namespace brivo::hud

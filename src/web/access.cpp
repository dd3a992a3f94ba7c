#include "web/access.h"

#include <algorithm>

namespace brivo::web {
namespace {

// host:port the way Go's net.SplitHostPort reads it; false when it does not
// split (then the whole value is the host).
bool splitHostPort(std::string_view hp, std::string_view& host) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return false;
    host = hp.substr(1, close - 1);
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  return true;
}

}  // namespace

std::vector<std::string> loopbackOrigins(int port) {
  std::string p = std::to_string(port);
  return {"http://127.0.0.1:" + p, "http://localhost:" + p, "http://[::1]:" + p};
}

bool requestAllowed(const Request& req, const std::vector<std::string>& allowedOrigins) {
  const std::string hostHeader = req.header("Host");
  std::string_view host = hostHeader;
  std::string_view split;
  if (splitHostPort(hostHeader, split)) host = split;
  if (!host.empty() && host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  if (req.method == "GET" || req.method == "HEAD") return true;
  const std::string site = req.header("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  const std::string origin = req.header("Origin");
  if (origin.empty()) return true;
  return std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end();
}

}  // namespace brivo::web

// The access rule shared by the control and HUD servers, case by case.
#include "web/access.h"

#include <gtest/gtest.h>

namespace brivo::web {
namespace {

TEST(AccessRule, Table) {
  struct Case {
    const char* method;
    const char* host;    // nullptr: no Host header
    const char* origin;  // nullptr: absent
    const char* site;    // nullptr: absent
    bool allowed;
  } cases[] = {
      {"POST", "127.0.0.1:3000", nullptr, nullptr, true},  // the game, local tools
      {"POST", "localhost:3000", "http://localhost:3000", "same-origin", true},
      {"POST", "127.0.0.1:3000", "http://127.0.0.1:3000", nullptr, true},
      {"POST", "[::1]:3000", "http://[::1]:3000", "none", true},
      {"POST", "::1", nullptr, nullptr, true},
      {"POST", "", nullptr, nullptr, true},
      {"POST", nullptr, nullptr, nullptr, true},
      {"POST", "127.0.0.1:3000", "", "", true},  // empty values count as absent
      {"GET", "localhost", nullptr, nullptr, true},
      {"GET", "127.0.0.1:3000", "http://evil.example", "cross-site", true},
      {"HEAD", "localhost", "http://evil.example", "cross-site", true},
      {"POST", "127.0.0.1:3000", "http://evil.example", nullptr, false},
      {"POST", "127.0.0.1:3000", "http://127.0.0.1:7265", nullptr, false},  // another server
      {"POST", "127.0.0.1:3000", "https://127.0.0.1:3000", nullptr, false},
      {"POST", "127.0.0.1:3000", "null", nullptr, false},
      {"POST", "127.0.0.1:3000", nullptr, "cross-site", false},
      {"POST", "127.0.0.1:3000", nullptr, "same-site", false},
      {"POST", "127.0.0.1:3000", "http://localhost:3000", "cross-site", false},
      {"DELETE", "127.0.0.1:3000", nullptr, "cross-site", false},
      {"GET", "evil.example:3000", nullptr, nullptr, false},  // DNS rebinding
      {"GET", "192.168.1.20:3000", nullptr, nullptr, false},
      {"GET", "LOCALHOST:3000", nullptr, nullptr, false},
      {"GET", "127.0.0.1.evil.example", nullptr, nullptr, false},
      {"GET", "[::1]", nullptr, nullptr, false},  // does not split: "[::1]" is the host
      {"GET", "[::1]x:3000", nullptr, nullptr, false},
      {"GET", "localhost:", nullptr, nullptr, true},
  };
  const auto own = loopbackOrigins(3000);
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    if (c.host) r.headers.emplace_back("Host", c.host);
    if (c.origin) r.headers.emplace_back("Origin", c.origin);
    if (c.site) r.headers.emplace_back("Sec-Fetch-Site", c.site);
    EXPECT_EQ(requestAllowed(r, own), c.allowed)
        << c.method << " host=" << (c.host ? c.host : "-")
        << " origin=" << (c.origin ? c.origin : "-") << " site=" << (c.site ? c.site : "-");
  }
}

TEST(AccessRule, OriginsAreTheServersOwn) {
  EXPECT_EQ(loopbackOrigins(7265),
            (std::vector<std::string>{"http://127.0.0.1:7265", "http://localhost:7265",
                                      "http://[::1]:7265"}));
  Request r;
  r.method = "POST";
  r.headers = {{"Host", "localhost:7265"}, {"Origin", "http://localhost:7265"}};
  EXPECT_TRUE(requestAllowed(r, loopbackOrigins(7265)));
  EXPECT_FALSE(requestAllowed(r, loopbackOrigins(3000)));
  EXPECT_TRUE(requestAllowed(r, {"http://localhost:7265"}));
}

}  // namespace
}  // namespace brivo::web

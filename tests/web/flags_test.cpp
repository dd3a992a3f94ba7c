// The built-in flags: served by name, odd names refused, and the list of
// codes the pages check a game's or a service's code against.
#include "web/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "common/assets.h"
#include "web/message.h"
#include "web/routes.h"

namespace brivo::web {
namespace {

Response get(Routes& routes, const std::string& path) {
  Request req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  Response res;
  const Route* r = routes.find(path);
  if (!r) return res.status = 0, res;
  r->handler(req, res);
  return res;
}

TEST(Flags, ServedByNameOddNamesRefused) {
  Routes routes;
  registerFlagRoutes(routes);
  auto get = [&](const std::string& path) { return web::get(routes, path); };
  for (const char* name : {"fr", "eu", "gb-eng", "es-ct", "arab", "asean", "us", "br"}) {
    auto res = get(std::string("/flags/") + name + ".svg");
    EXPECT_EQ(res.status, 200) << name;
    EXPECT_EQ(res.header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(res.header("Cache-Control"), "public, max-age=604800");
    EXPECT_NE(res.body.find("<svg"), std::string::npos) << name;
  }
  EXPECT_EQ(get("/flags/fr.svg").body, std::string(*asset("flags/fr.svg")));
  for (const char* odd :
       {"/flags/abcdefg.svg", "/flags/FR.svg", "/flags/fr.SVG", "/flags/fr.png", "/flags/",
        "/flags/.svg", "/flags/../control.html", "/flags/fr.svg/x", "/flags/zz.svg",
        "/flags/LICENSE", "/flags/README.md", "/flags/f r.svg"}) {
    auto res = get(odd);
    EXPECT_EQ(res.status, 404) << odd;
    EXPECT_EQ(res.body, "404 page not found\n") << odd;
  }
  // Every embedded flag answers to its name.
  size_t n = 0;
  for (const auto& name : assetNames("flags/"))
    if (isFlagName(name.substr(6))) ++n;
  EXPECT_EQ(n, 271u);
}

TEST(Flags, CodesListEveryFlagAndNothingElse) {
  Routes routes;
  registerFlagRoutes(routes);
  auto res = get(routes, "/flags/codes.json");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  auto codes = nlohmann::json::parse(res.body);
  ASSERT_TRUE(codes.is_array());
  EXPECT_EQ(codes.size(), 271u);
  for (const auto& c : codes) {
    const std::string code = c.get<std::string>();
    EXPECT_EQ(get(routes, "/flags/" + code + ".svg").status, 200) << code;
  }
  for (const char* code : {"fr", "de", "gb-eng", "eu"})
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
  for (const char* none : {"LICENSE", "README", "readme", "zz"})
    EXPECT_EQ(std::find(codes.begin(), codes.end(), none), codes.end()) << none;
}

}  // namespace
}  // namespace brivo::web

#include "companion/routes.h"

#include "common/assets.h"
#include "common/files.h"

namespace brivo::companion {
namespace {

void passThrough(httplib::Response& res, const Result<std::string>& body) {
  if (!body) {
    res.status = 502;
    res.set_content("serveur BrivoBot injoignable : " + body.error().message() + "\n",
                    "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content(*body, "application/json");
}

}  // namespace

void registerCompanionRoutes(control::Routes& routes, BotRemote& remote,
                             std::filesystem::path dataDir) {
  routes.handle("/bot/stats", control::Methods::Any,
                [&remote](const httplib::Request&, httplib::Response& res) {
                  passThrough(res, remote.fetchRemoteStats());
                });
  routes.handle("/bot/clips", control::Methods::Any,
                [&remote](const httplib::Request&, httplib::Response& res) {
                  passThrough(res, remote.fetchRemoteClips());
                });
  routes.handle("/stats", control::Methods::Any,
                [dataDir](const httplib::Request&, httplib::Response& res) {
                  // A stats.html in the data folder replaces the built-in page.
                  std::string page;
                  if (auto f = readFile(dataDir / "stats.html"); f) {
                    page = std::move(*f);
                  } else if (auto a = asset("stats.html"); a) {
                    page = std::string(*a);
                  }
                  res.status = 200;
                  res.set_header("Cache-Control", "no-store");
                  res.set_content(page, "text/html; charset=utf-8");
                });
}

}  // namespace brivo::companion

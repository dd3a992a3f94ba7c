#include "companion/routes.h"

#include "common/assets.h"
#include "common/files.h"

namespace brivo::companion {
namespace {

void passThrough(web::Response& res, const Result<std::string>& body) {
  if (!body) {
    res.status = 502;
    res.setContent("serveur BrivoBot injoignable : " + body.error().message() + "\n",
                   "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.setContent(*body, "application/json");
}

}  // namespace

void registerCompanionRoutes(web::Routes& routes, CompanionService& remote,
                             std::filesystem::path dataDir) {
  // They call the companion service with this installation's account: POST
  // only, so that no foreign page can make Brivo send them.
  routes.handle("/bot/stats", web::Methods::Post,
                [&remote](const web::Request&, web::Response& res) {
                  passThrough(res, fetchRemoteStats(remote));
                });
  routes.handle("/bot/clips", web::Methods::Post,
                [&remote](const web::Request&, web::Response& res) {
                  passThrough(res, fetchRemoteClips(remote));
                });
  routes.handle("/stats", web::Methods::Any, [dataDir](const web::Request&, web::Response& res) {
    // A stats.html in the data folder replaces the built-in page.
    std::string page;
    if (auto f = readFile(dataDir / "stats.html"); f) {
      page = std::move(*f);
    } else if (auto a = asset("stats.html"); a) {
      page = std::string(*a);
    }
    res.status = 200;
    res.setHeader("Cache-Control", "no-store");
    res.setContent(page, "text/html; charset=utf-8");
  });
}

}  // namespace brivo::companion

#include "rank/flags.h"

#include <string>

#include "common/assets.h"

namespace brivo::rank {

bool isFlagName(std::string_view name) {
  constexpr std::string_view ext = ".svg";
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view base = name.substr(0, name.size() - ext.size());
  if (base.size() > 6) return false;
  for (char c : base)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

void registerFlagRoutes(web::Routes& routes) {
  routes.handlePrefix("/flags/", web::Methods::Any,
                      [](const web::Request& req, web::Response& res) {
                        std::string_view name = req.path;
                        name.remove_prefix(std::string_view("/flags/").size());
                        std::optional<std::string_view> svg;
                        if (isFlagName(name)) svg = asset("flags/" + std::string(name));
                        if (!svg) return web::answerText(res, 404, "404 page not found");
                        res.status = 200;
                        res.setHeader("Cache-Control", "public, max-age=604800");
                        res.setContent(std::string(*svg), "image/svg+xml");
                      });
}

}  // namespace brivo::rank

#include "web/flags.h"

#include <string>

#include "common/assets.h"
#include "web/message.h"

namespace brivo::web {

bool isFlagName(std::string_view name) {
  constexpr std::string_view ext = ".svg";
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view base = name.substr(0, name.size() - ext.size());
  if (base.size() > 6) return false;
  for (char c : base)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::vector<std::string> flagCodes() {
  constexpr std::string_view dir = "flags/";
  std::vector<std::string> out;
  for (const auto& name : assetNames(dir)) {
    std::string_view file = std::string_view(name).substr(dir.size());
    if (isFlagName(file)) out.emplace_back(file.substr(0, file.size() - 4));
  }
  return out;
}

void registerFlagRoutes(Routes& routes) {
  routes.handlePrefix("/flags/", Methods::Any, [](const Request& req, Response& res) {
    std::string_view name = req.path;
    name.remove_prefix(std::string_view("/flags/").size());
    if (name == "codes.json") {
      // Codes are letters, digits and "-": nothing to escape.
      std::string list = "[";
      for (const auto& code : flagCodes()) list += (list.size() > 1 ? ",\"" : "\"") + code + "\"";
      res.status = 200;
      res.setHeader("Cache-Control", "no-cache");
      return res.setContent(list + "]", "application/json");
    }
    std::optional<std::string_view> svg;
    if (isFlagName(name)) svg = asset("flags/" + std::string(name));
    if (!svg) return answerText(res, 404, "404 page not found");
    res.status = 200;
    res.setHeader("Cache-Control", "public, max-age=604800");
    res.setContent(std::string(*svg), "image/svg+xml");
  });
}

}  // namespace brivo::web

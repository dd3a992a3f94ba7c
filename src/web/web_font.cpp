#include "web/web_font.h"

#include "common/assets.h"
#include "web/message.h"
#include "web/static_files.h"

namespace brivo::web {

void registerWebFont(Routes& routes) {
  // Only the font's own files: a name with a folder in it is none of them.
  routes.handlePrefix("/fonts/", Methods::Any, [](const Request& req, Response& res) {
    const std::string name = req.path.substr(1);
    auto a = name.find('/', 6) == std::string::npos ? asset(name) : std::nullopt;
    if (!a) return answerText(res, 404, "page not found");
    res.status = 200;
    res.setHeader("Cache-Control", "max-age=86400");
    res.setContent(std::string(*a), contentType(name));
  });
}

}  // namespace brivo::web

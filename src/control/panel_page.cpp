#include "control/panel_page.h"

#include "common/assets.h"
#include "common/files.h"
#include "control/answers.h"

namespace brivo::control {

void registerPanelPage(web::Routes& routes, const std::filesystem::path& baseDir) {
  routes.handle("/", web::Methods::Any, [baseDir](const web::Request&, web::Response& res) {
    if (baseDir.empty()) {
      if (auto a = asset("control.html")) return serveHTML(res, *a);
      return answerNotFound(res);
    }
    servePage(res, baseDir, "control.html", "control.html");
  });
  routes.handlePrefix(
      "/control/", web::Methods::Any, [baseDir](const web::Request& req, web::Response& res) {
        // "control/<module>.js", one of the built-in modules: nothing else
        // is looked up, in the data directory or among the assets.
        const std::string name = req.path.substr(1);
        const bool module =
            name.find('/', 8) == std::string::npos && name.size() > 11 && name.ends_with(".js");
        auto builtIn = module ? asset(name) : std::nullopt;
        if (!builtIn) return answerNotFound(res);
        std::optional<std::string> override;
        if (!baseDir.empty())
          if (auto f = readFile(baseDir / "control" / name.substr(8))) override = *f;
        res.status = 200;
        // Never kept: an updated program serves the modules of its own page.
        res.setHeader("Cache-Control", "no-store");
        res.setContent(override ? std::move(*override) : std::string(*builtIn),
                       "text/javascript; charset=utf-8");
      });
}

}  // namespace brivo::control

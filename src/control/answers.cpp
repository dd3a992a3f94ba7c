#include "control/answers.h"

#include "common/assets.h"
#include "common/files.h"

namespace brivo::control {

void answerJson(web::Response& res, const nlohmann::json& obj) {
  res.status = 200;
  res.setContent(obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 "application/json");
}

void answerNoContent(web::Response& res) {
  res.status = 204;
  res.body.clear();
}

void answerNotFound(web::Response& res) { answerText(res, 404, "404 page not found"); }

void serveHTML(web::Response& res, std::string_view bytes) {
  res.status = 200;
  res.setHeader("Cache-Control", "no-store");
  res.setContent(std::string(bytes), "text/html; charset=utf-8");
}

void servePage(web::Response& res, const std::filesystem::path& baseDir,
               const std::string& overrideName, const std::string& assetName) {
  if (auto f = readFile(baseDir / overrideName); f) return serveHTML(res, *f);
  if (auto a = asset(assetName)) return serveHTML(res, *a);
  answerNotFound(res);
}

void serveFileOrAsset(web::Response& res, const std::filesystem::path& baseDir,
                      const std::string& overrideName, const std::string& assetName,
                      const std::string& contentType) {
  if (auto f = readFile(baseDir / overrideName); f) {
    res.status = 200;
    return res.setContent(std::move(*f), contentType);
  }
  if (auto a = asset(assetName)) {
    res.status = 200;
    return res.setContent(std::string(*a), contentType);
  }
  answerNotFound(res);
}

}  // namespace brivo::control

#include "control/answers.h"

#include "common/assets.h"
#include "common/files.h"

namespace brivo::control {

void answerText(httplib::Response& res, int status, std::string_view msg) {
  res.status = status;
  res.set_content(std::string(msg) + "\n", "text/plain; charset=utf-8");
}

void answerJson(httplib::Response& res, const nlohmann::json& obj) {
  res.status = 200;
  res.set_content(obj.dump(), "application/json");
}

void answerNoContent(httplib::Response& res) {
  res.status = 204;
  res.body.clear();
}

void answerNotFound(httplib::Response& res) { answerText(res, 404, "404 page not found"); }

void serveHTML(httplib::Response& res, std::string_view bytes) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(bytes), "text/html; charset=utf-8");
}

void servePage(httplib::Response& res, const std::filesystem::path& baseDir,
               const std::string& overrideName, const std::string& assetName) {
  if (auto f = readFile(baseDir / overrideName); f) return serveHTML(res, *f);
  if (auto a = asset(assetName)) return serveHTML(res, *a);
  answerNotFound(res);
}

void serveFileOrAsset(httplib::Response& res, const std::filesystem::path& baseDir,
                      const std::string& overrideName, const std::string& assetName,
                      const std::string& contentType) {
  if (auto f = readFile(baseDir / overrideName); f) {
    res.status = 200;
    return res.set_content(std::move(*f), contentType);
  }
  if (auto a = asset(assetName)) {
    res.status = 200;
    return res.set_content(std::string(*a), contentType);
  }
  answerNotFound(res);
}

}  // namespace brivo::control

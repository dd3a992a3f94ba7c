#pragma once
// Small helpers every route uses to answer: plain-text errors, JSON objects,
// pages with their override file from the data directory.
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brivo::control {

// Plain text "msg\n" with the status.
void answerText(httplib::Response& res, int status, std::string_view msg);
// One JSON object, Content-Type "application/json".
void answerJson(httplib::Response& res, const nlohmann::json& obj);
// 204 with no body.
void answerNoContent(httplib::Response& res);
// 404 "404 page not found".
void answerNotFound(httplib::Response& res);
// A page: "text/html; charset=utf-8", Cache-Control "no-store".
void serveHTML(httplib::Response& res, std::string_view bytes);

// Serves `overrideName` from `baseDir` when it can be read, otherwise the
// embedded asset `assetName`; 404 when neither exists.
void servePage(httplib::Response& res, const std::filesystem::path& baseDir,
               const std::string& overrideName, const std::string& assetName);
// Same for an image of the given content type.
void serveFileOrAsset(httplib::Response& res, const std::filesystem::path& baseDir,
                      const std::string& overrideName, const std::string& assetName,
                      const std::string& contentType);

}  // namespace brivo::control

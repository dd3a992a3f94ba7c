#pragma once
// Small helpers every route uses to answer: plain-text errors, JSON objects,
// pages with their override file from the data directory.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "web/message.h"

namespace brivo::control {

// Plain text "msg\n" with the status.
using web::answerText;
// One JSON object, Content-Type "application/json". Texts that are not valid
// UTF-8 are replaced, never a failure.
void answerJson(web::Response& res, const nlohmann::json& obj);
// 204 with no body.
void answerNoContent(web::Response& res);
// 404 "404 page not found".
void answerNotFound(web::Response& res);
// A page: "text/html; charset=utf-8", Cache-Control "no-store".
void serveHTML(web::Response& res, std::string_view bytes);

// Serves `overrideName` from `baseDir` when it can be read, otherwise the
// embedded asset `assetName`; 404 when neither exists.
void servePage(web::Response& res, const std::filesystem::path& baseDir,
               const std::string& overrideName, const std::string& assetName);
// Same for an image of the given content type.
void serveFileOrAsset(web::Response& res, const std::filesystem::path& baseDir,
                      const std::string& overrideName, const std::string& assetName,
                      const std::string& contentType);

}  // namespace brivo::control

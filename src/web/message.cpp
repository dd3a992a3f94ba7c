#include "web/message.h"

#include <algorithm>

namespace brivo::web {
namespace {

const std::string* findField(const Fields& f, std::string_view name) {
  for (const auto& [k, v] : f)
    if (equalsIgnoreCase(k, name)) return &v;
  return nullptr;
}

const std::string* findParam(const Fields& f, std::string_view name) {
  for (const auto& [k, v] : f)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Request::header(std::string_view name) const {
  const std::string* v = findField(headers, name);
  return v ? *v : std::string();
}

bool Request::hasHeader(std::string_view name) const { return findField(headers, name); }

std::string Request::param(std::string_view name) const {
  const std::string* v = findParam(params, name);
  return v ? *v : std::string();
}

bool Request::hasParam(std::string_view name) const { return findParam(params, name); }

std::int64_t Request::digitsParam(std::string_view name) const {
  const std::string* s = findParam(params, name);
  if (!s || s->empty()) return 0;
  std::int64_t v = 0;
  for (char c : *s) {
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  removeHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::removeHeader(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& f) { return equalsIgnoreCase(f.first, name); }),
                headers.end());
}

std::string Response::header(std::string_view name) const {
  const std::string* v = findField(headers, name);
  return v ? *v : std::string();
}

bool Response::hasHeader(std::string_view name) const { return findField(headers, name); }

void Response::setContent(std::string content, std::string_view contentType) {
  file.reset();
  body = std::move(content);
  setHeader("Content-Type", contentType);
}

void Response::redirect(std::string_view location, int code) {
  status = code;
  file.reset();
  body.clear();
  removeHeader("Content-Type");
  setHeader("Location", location);
}

void Response::setFile(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
                       std::string_view contentType) {
  body.clear();
  file = FileBody{std::move(path), offset, length};
  setHeader("Content-Type", contentType);
}

void answerText(Response& res, int status, std::string_view msg) {
  res.status = status;
  std::string text(msg);
  text += '\n';
  res.setContent(std::move(text), kTextPlain);
}

}  // namespace brivo::web

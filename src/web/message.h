#pragma once
// The request and the answer as handlers see them: plain records with no
// trace of the HTTP library underneath. Header names compare without case.
// A Request is built by the server before the handler runs and is read-only
// for it; a Response is filled by the handler and written by the server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivo::web {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // as sent: "/a%20b?x=1"
  std::string path;       // percent-decoded, without the query: "/a b"
  std::string query;      // as sent, without "?": "x=1"
  Fields params;          // the query decoded (percent and '+'), in order
  Fields headers;         // in order, names as sent
  std::string body;       // read through the route's limit (empty for streamed routes)
  unsigned version = 11;  // 10 or 11

  // First value of a header; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter; "" when absent.
  std::string param(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  // A query parameter of decimal digits only; 0 when absent, malformed or
  // too large (the "since" of the browser sources' polls).
  std::int64_t digitsParam(std::string_view name) const;
};

// Part of a file sent as the body (static files, ranges).
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of `body`

  // Replaces every header of that name.
  void setHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  // First value; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The body with its Content-Type.
  void setContent(std::string content, std::string_view contentType);
  // A redirect (302 by default) to `location`, with no body.
  void redirect(std::string_view location, int code = 302);
  // Sends `length` bytes of `path` from `offset` as the body.
  void setFile(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
               std::string_view contentType);
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Plain-text answer "msg\n" with the status (the servers' error answers).
void answerText(Response& res, int status, std::string_view msg);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace brivo::web

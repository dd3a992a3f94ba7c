#pragma once
// The one outgoing HTTP(S) client of Brivo, on libcurl. Every call has a total
// time limit and a cap on the (decoded) answer body; certificates are always
// verified; gzip answers are decoded. Only http:// and https:// are allowed
// (plain http serves local stand-ins; real service addresses are https).
//
// Thread-safe: each request uses its own handle; the library is initialised
// once for the process on first use.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/version.h"

namespace brivo::http {

// Ordered name/value pairs (headers, form fields, query parameters).
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string body;
  Fields headers;          // of the final answer, names as sent by the server
  bool truncated = false;  // body cut at Limits::maxBody (cutOverflow only)
  // First header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

// Per-request limits.
struct Limits {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // whole exchange
  size_t maxBody = 8u << 20;                                    // decoded bytes
  // false: a longer body fails the call; true: it is cut at maxBody without
  // error (Response::truncated tells).
  bool cutOverflow = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Fields headers;
  std::string body;  // sent when non-empty or when method is POST/PUT/PATCH
  Limits limits;
};

// Percent-encoding of one query/form component (space as "+", unreserved
// characters A-Z a-z 0-9 - _ . ~ kept).
std::string queryEscape(std::string_view s);
// "a=1&b=2": keys sorted (stable for repeated keys), each part escaped.
std::string formEncode(const Fields& fields);

class Client {
 public:
  explicit Client(Limits defaults = {}, std::string userAgent = std::string("Brivo/") + kVersion);

  const Limits& defaults() const { return defaults_; }

  // Runs one request. Any HTTP status is a success here; transport failures,
  // time limit and over-long bodies are errors such as
  // "GET https://host/path : délai dépassé". The query string never appears
  // in error texts.
  Result<Response> send(const Request& req) const;

  Result<Response> get(const std::string& url, const Fields& headers = {}) const;
  Result<Response> get(const std::string& url, const Fields& headers, Limits limits) const;
  // application/x-www-form-urlencoded body built by formEncode.
  Result<Response> postForm(const std::string& url, const Fields& form,
                            const Fields& headers = {}) const;
  Result<Response> postForm(const std::string& url, const Fields& form, const Fields& headers,
                            Limits limits) const;
  // application/json body, sent as given.
  Result<Response> postJson(const std::string& url, std::string json,
                            const Fields& headers = {}) const;
  Result<Response> postJson(const std::string& url, std::string json, const Fields& headers,
                            Limits limits) const;

 private:
  Limits defaults_;
  std::string userAgent_;
};

}  // namespace brivo::http

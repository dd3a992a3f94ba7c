#pragma once
// The one outgoing HTTP(S) client of Brivo (Linux: libcurl, Windows: WinHTTP).
// Every call has a total time limit and a cap on the (decoded) answer body;
// certificates are always verified; gzip and deflate answers are decoded.
// Only http:// and https:// are allowed (plain http serves local stand-ins;
// real service addresses are https). Redirects are followed (at most 10); one
// from https never goes to plain http.
//
// Thread-safe: each request uses its own handles.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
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
  // A stop asked on this token ends the request early with the error
  // "requête annulée" (a request whose token is already stopped is not sent).
  std::stop_token cancel;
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

// Shared by the system backends (platform/linux, platform/windows).
namespace detail {

inline constexpr int kMaxRedirects = 10;

// The address as shown in error texts: no query, no fragment, no user info.
std::string displayUrl(const std::string& url);

// One header line ("Name: value", CR/LF allowed) added to `headers`; a status
// line ("HTTP/...") starts a new set (redirect, 100 Continue).
void addHeaderLine(std::string_view line, Fields& headers);

// The answer body, counted in decoded bytes against Limits::maxBody.
class BodySink {
 public:
  explicit BodySink(const Limits& limits) : max_(limits.maxBody), cut_(limits.cutOverflow) {}
  // False once the cap is passed: the transfer must stop (the body then
  // holds the first maxBody bytes).
  bool append(const char* data, size_t len);
  bool overflow() const { return overflow_; }
  bool cut() const { return cut_; }
  std::string& body() { return body_; }

 private:
  std::string body_;
  size_t max_;
  bool cut_;
  bool overflow_ = false;
};

// Decodes a gzip or deflate (RFC 1950, or raw RFC 1951) answer body as it
// arrives, for a backend whose system library does not; any other
// Content-Encoding passes through unchanged.
class ContentDecoder {
 public:
  explicit ContentDecoder(std::string_view contentEncoding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;
  bool decodes() const;
  // Decoded bytes go to `sink`; false once the sink refused them (stop
  // reading). Errors on a damaged stream.
  Result<bool> feed(const char* data, size_t len, BodySink& sink);
  // After the last byte: an error when the stream stopped short.
  Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Where a redirect leads: `location` (absolute, scheme-relative, absolute
// path, relative path or query) resolved against `base`. Errors when the
// target is not http(s) or leaves https for http ("protocole non supporté").
Result<std::string> redirectTarget(const std::string& base, std::string_view location);

// Scheme, host and port of an http(s) address, lower-cased, default port
// filled in ("https://example.com:443"); "" when not http(s).
std::string urlOrigin(const std::string& url);

// The request sent after a redirect answer `status` (301/302/303/307/308):
// 303 turns everything but HEAD into a body-less GET, 301 and 302 turn POST
// into GET; Authorization and Cookie are dropped when the origin changes.
Request redirectedRequest(const Request& previous, long status, const std::string& target);

// Runs a request whose scheme was checked; errors are wrapped by the caller.
Result<Response> perform(const Request& req, const std::string& userAgent);

}  // namespace detail

}  // namespace brivo::http

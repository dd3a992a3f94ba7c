/*
 * Sends one HTTP/1.1 request to a loopback port on a new connection and blocks until the whole
 * answer is read. A failed connect, write or read gives no value, while an error status such as
 * 404 is returned as a normal answer.
 */
#include "support/http_request.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/strings.h"

namespace brivo::test {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Ignores case and returns the first match. A missing header and an empty one both give "".
std::string HttpAnswer::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalsFold(k, name)) return v;
  return "";
}

std::optional<HttpAnswer> httpRequest(
    int port, const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(limit);
  beast::error_code ec;
  stream.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (ec) return std::nullopt;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set() replaces a field of the same name, so a caller can override Host.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Adds the Content-Length. An empty POST states a length of 0, while a GET without a body states
  // none.
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  http::read(stream, buf, parser, ec);
  if (ec) return std::nullopt;
  auto& res = parser.get();
  HttpAnswer a;
  a.status = static_cast<int>(res.result_int());
  a.body = std::move(res.body());
  for (const auto& f : res)
    a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // The answer is already complete, so an error from the shutdown is ignored.
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  return a;
}

}  // namespace brivo::test

#pragma once
// Loopback HTTP written and read byte for byte, for the web layer's tests: a
// blocking client socket that can send a request in pieces, read whole
// answers (Content-Length or chunked) and tell when the server closed.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web/server.h"

namespace brivo::test {

struct Answer {
  int status = 0;
  std::string head;  // status line and fields, without the blank line
  std::string body;  // de-chunked
  // First value of a field ("" when absent), name without case.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class RawClient {
 public:
  explicit RawClient(int port, int sndbuf = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return sock_.is_open(); }
  // False once the server closed or reset the connection.
  bool send(std::string_view data);
  // One whole answer, or nullopt when the connection ended or `limit` passed
  // first. `headOnly` stops after the head (answers to HEAD).
  std::optional<Answer> read(std::chrono::milliseconds limit = std::chrono::seconds(10),
                             bool headOnly = false);
  // Bytes as they come until `limit` or the end of the connection.
  std::string readFor(std::chrono::milliseconds limit);
  // What has arrived, waiting at most `limit` for the first bytes; `ended`
  // tells when the connection is over.
  std::string readSome(std::chrono::milliseconds limit, bool& ended);
  // True when the server ends the connection (end of stream or reset)
  // within `limit`; bytes that arrive meanwhile are kept for read().
  bool waitClosed(std::chrono::milliseconds limit);
  void close();

 private:
  // Reads more into pending_; false at the end of the connection or `until`.
  bool fill(std::chrono::steady_clock::time_point until);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_{io_};
  bool eof_ = false;
  std::string pending_;
};

// One request on a fresh connection, answer read whole.
std::optional<Answer> roundTrip(int port, const std::string& request,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A server started on a free port (fails the test when it cannot start).
std::unique_ptr<web::Server> startServer(web::Routes routes, web::ServerOptions opts = {});

}  // namespace brivo::test

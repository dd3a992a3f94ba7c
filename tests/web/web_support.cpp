#include "web_support.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <cstdlib>

#include "web/message.h"

namespace brivo::test {

std::string Answer::header(std::string_view name) const {
  size_t i = head.find("\r\n");
  while (i != std::string::npos) {
    i += 2;
    size_t end = head.find("\r\n", i);
    std::string_view line(head.data() + i, (end == std::string::npos ? head.size() : end) - i);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && web::equalsIgnoreCase(line.substr(0, colon), name)) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    i = end;
  }
  return "";
}

bool Answer::hasHeader(std::string_view name) const {
  std::string needle = "\r\n" + std::string(name) + ":";
  std::string h = head, n = needle;
  for (auto& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
  return h.find(n) != std::string::npos;
}

RawClient::RawClient(int port, int sndbuf) {
  boost::system::error_code ec;
  sock_.open(boost::asio::ip::tcp::v4(), ec);
  if (ec) return;
  if (sndbuf > 0) sock_.set_option(boost::asio::socket_base::send_buffer_size(sndbuf), ec);
  sock_.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (ec) sock_.close(ec);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

bool RawClient::send(std::string_view data) {
  // A server that stopped reading without closing would hold a plain write
  // for ever (under Wine, a close can go unseen by a write blocked on it):
  // ten seconds without taking the bytes count as refused.
  if (!sock_.is_open()) return false;
  bool done = false;
  boost::system::error_code ec;
  boost::asio::async_write(sock_, boost::asio::buffer(data.data(), data.size()),
                           [&](const boost::system::error_code& e, size_t) {
                             ec = e;
                             done = true;
                           });
  io_.restart();
  io_.run_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!done) {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    io_.restart();
    io_.run();  // the write ends as cancelled
    return false;
  }
  return !ec;
}

bool RawClient::fill(std::chrono::steady_clock::time_point until) {
  if (eof_ || !sock_.is_open()) return false;
  if (std::chrono::steady_clock::now() >= until) return false;
  char buf[65536];
  bool done = false;
  boost::system::error_code ec;
  size_t n = 0;
  sock_.async_read_some(boost::asio::buffer(buf),
                        [&](const boost::system::error_code& e, size_t k) {
                          ec = e;
                          n = k;
                          done = true;
                        });
  io_.restart();
  io_.run_until(until);
  if (!done) {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    io_.restart();
    io_.run();  // the read ends as cancelled
    if (!done || ec == boost::asio::error::operation_aborted) return false;
  }
  if (ec || n == 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, n);
  return true;
}

std::optional<Answer> RawClient::read(std::chrono::milliseconds limit, bool headOnly) {
  auto until = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(until)) return std::nullopt;
  Answer a;
  a.head = pending_.substr(0, end);
  if (a.head.compare(0, 5, "HTTP/") == 0) a.status = std::atoi(a.head.c_str() + 9);
  pending_.erase(0, end + 4);
  if (headOnly || a.status == 204 || a.status == 304 || a.status < 200) return a;
  if (web::equalsIgnoreCase(a.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t crlf;
      while ((crlf = pending_.find("\r\n")) == std::string::npos)
        if (!fill(until)) return std::nullopt;
      size_t len = std::strtoul(pending_.substr(0, crlf).c_str(), nullptr, 16);
      while (pending_.size() < crlf + 2 + len + 2)
        if (!fill(until)) return std::nullopt;
      a.body.append(pending_, crlf + 2, len);
      pending_.erase(0, crlf + 2 + len + 2);
      if (len == 0) return a;
    }
  }
  if (a.hasHeader("Content-Length")) {
    size_t len = std::strtoul(a.header("Content-Length").c_str(), nullptr, 10);
    while (pending_.size() < len)
      if (!fill(until)) return std::nullopt;
    a.body = pending_.substr(0, len);
    pending_.erase(0, len);
    return a;
  }
  while (fill(until)) {
  }
  a.body = std::move(pending_);
  pending_.clear();
  return a;
}

std::string RawClient::readFor(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (fill(until)) {
  }
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

std::string RawClient::readSome(std::chrono::milliseconds limit, bool& ended) {
  if (pending_.empty()) fill(std::chrono::steady_clock::now() + limit);
  ended = eof_ || !sock_.is_open();
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool RawClient::waitClosed(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (fill(until)) {
  }
  return eof_;
}

std::optional<Answer> roundTrip(int port, const std::string& request,
                                std::chrono::milliseconds limit) {
  RawClient c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read(limit);
}

std::unique_ptr<web::Server> startServer(web::Routes routes, web::ServerOptions opts) {
  auto s = std::make_unique<web::Server>(std::move(routes), std::move(opts), makeNullLogger());
  auto st = s->start();
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return s;
}

}  // namespace brivo::test

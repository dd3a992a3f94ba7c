#include "web_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  if (sndbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool RawClient::fill(std::chrono::steady_clock::time_point until) {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::min<long>(left.count(), 200)));
    if (r < 0) return false;
    if (r == 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, size_t(n));
    return true;
  }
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
  ended = eof_ || fd_ < 0;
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

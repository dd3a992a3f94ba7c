#include "sse_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace brivo::test {

int connectLoopback(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

static bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

std::string rawRequest(int port, const std::string& request, std::chrono::milliseconds timeout) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::string out;
  if (sendAll(fd, request)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0) break;
      if (r == 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

int statusOf(const std::string& answer) {
  if (answer.compare(0, 5, "HTTP/") != 0) return 0;
  auto sp = answer.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(answer.c_str() + sp + 1);
}

SseReader::SseReader(int port, const std::string& extraHeaders, int rcvbuf, bool paused) {
  fd_ = connectLoopback(port, rcvbuf);
  if (fd_ < 0) return;
  sendAll(fd_, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
  if (!paused) resume();
}

void SseReader::resume() {
  if (fd_ >= 0 && !th_.joinable()) th_ = std::thread([this] { run(); });
}

SseReader::~SseReader() { close(); }

void SseReader::close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (th_.joinable()) th_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SseReader::run() {
  std::string raw, body;
  bool inBody = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, size_t(n));
    if (!inBody) {
      auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::lock_guard lk(mu_);
      headers_ = raw.substr(0, end);
      raw.erase(0, end + 4);
      inBody = true;
    }
    // De-chunk what is complete.
    for (;;) {
      auto crlf = raw.find("\r\n");
      if (crlf == std::string::npos) break;
      size_t len = std::strtoul(raw.substr(0, crlf).c_str(), nullptr, 16);
      if (raw.size() < crlf + 2 + len + 2) break;
      body.append(raw, crlf + 2, len);
      raw.erase(0, crlf + 2 + len + 2);
    }
    for (;;) {
      auto end = body.find("\n\n");
      if (end == std::string::npos) break;
      std::string frame = body.substr(0, end);
      body.erase(0, end + 2);
      if (frame.compare(0, 6, "data: ") != 0) continue;  // comments
      std::lock_guard lk(mu_);
      frames_.push_back(frame.substr(6));
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  done_ = true;
  cv_.notify_all();
}

bool SseReader::waitFrames(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return frames_.size() >= n || done_; }) &&
         frames_.size() >= n;
}

std::vector<std::string> SseReader::frames() {
  std::lock_guard lk(mu_);
  return frames_;
}

std::string SseReader::headers() {
  std::lock_guard lk(mu_);
  return headers_;
}

}  // namespace brivo::test

/*
 * Each accepted connection gets its own thread, which reads one request, records it, looks up the
 * handler for its path, sends the reply and waits for the client to close. Tests register handlers
 * and stalls from their own thread, then read back the recorded requests, so this shared state
 * sits behind one mutex. A condition variable carries release and shutdown to waiting connections.
 * The compression helpers build complete gzip and zlib bodies in memory before the reply head is
 * written, because the head states the final length.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the client tests, on Boost.Asio so
// it runs in both builds: routes by path, every request recorded, answers
// compressed (gzip or deflate) when asked, paths that stall until released
// and paths that trickle their body. One connection per request.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/strings.h"

namespace brivo::test {

// Headers keep their arrival order and their duplicates, so a test can tell a header sent twice
// from one sent once.
struct SeenRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, after '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header, name without case; "" when absent.
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (equalsFold(k, name)) return v;
    return "";
  }
  size_t headerCount(std::string_view name) const {
    size_t n = 0;
    for (auto& [k, v] : headers) n += equalsFold(k, name) ? 1 : 0;
    return n;
  }
};

// Leave Content-Length, Connection and Content-Encoding out of the headers: serve() adds them
// itself, from the body as finally sent.
struct StandInReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Compressed with gzip or deflate when the request accepts it.
  bool compressible = false;
  // Sent a byte at a time, this long apart (the headers at once).
  std::chrono::milliseconds trickle{0};
};

// Raw deflate (RFC 1951) of `data`, on Beast's port of zlib.
inline std::string rawDeflate(const std::string& data) {
  namespace zlib = boost::beast::zlib;
  zlib::deflate_stream ds;
  ds.reset(6, 15, 8, zlib::Strategy::normal);
  // Everything is compressed in one call, so the buffer must hold the worst case: 8000 bytes of
  // input get 8000 + 1000 + 1024 = 10024.
  std::string out(data.size() + data.size() / 8 + 1024, '\0');
  zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  boost::system::error_code ec;
  ds.write(zs, zlib::Flush::finish, ec);
  // Reaching the end of the stream is reported through ec but is the normal outcome of a finishing
  // write.
  if (ec && ec != zlib::error::end_of_stream) throw std::runtime_error("deflate: " + ec.message());
  // A completely full buffer counts as failure, since it can't be told from truncated output.
  if (zs.avail_in != 0 || zs.avail_out == 0) throw std::runtime_error("deflate: output too small");
  out.resize(zs.total_out);
  return out;
}

// Appends the low byte first: 0x01020304 becomes 04 03 02 01.
inline void putLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}

// RFC 1952 member: header, raw deflate, CRC-32, size.
inline std::string gzipOf(const std::string& data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += rawDeflate(data);
  boost::crc_32_type crc;
  // Both trailer values describe the uncompressed data, not the deflate output.
  crc.process_bytes(data.data(), data.size());
  putLe32(out, crc.checksum());
  putLe32(out, uint32_t(data.size()));
  return out;
}

// RFC 1950 stream (what servers send as "deflate"): header, raw deflate,
// Adler-32 big-endian.
inline std::string zlibOf(const std::string& data) {
  std::string out("\x78\x9c", 2);
  out += rawDeflate(data);
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    // For the single byte "a" (97), a = 1 + 97 = 98 and b = 0 + 98 = 98, so the checksum is
    // 0x00620062.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  uint32_t adler = (b << 16) | a;
  for (int i = 3; i >= 0; --i) out += char((adler >> (8 * i)) & 0xff);
  return out;
}

class HttpStandIn {
 public:
  using Handler = std::function<StandInReply(const SeenRequest&)>;

  HttpStandIn() : acceptor_(io_) {
    namespace ip = boost::asio::ip;
    // Port 0 lets the system pick a free port, so several servers can run at once; the chosen one
    // is read back after binding.
    ip::tcp::endpoint ep(ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, once the socket listens and port_ is set, so a client may connect as soon as
    // the constructor returns.
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  // Shutdown order matters: set the flag and wake the connections, join the accept thread so that
  // no new connection thread can appear, then join those that remain. A handler still running is
  // waited for, not interrupted.
  ~HttpStandIn() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      cv_.notify_all();
      // Wakes the connections blocked in a read; each closes its own.
      for (auto* s : open_) {
        boost::system::error_code ec;
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    }
    {
      // Wakes the accept loop, which then sees stopping_.
      boost::system::error_code ec;
      Socket poke(io_);
      poke.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)},
                   ec);
      if (acceptThread_.joinable()) acceptThread_.join();
      acceptor_.close(ec);
    }
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      // Joining happens outside the lock because each connection thread takes mu_ on its way out;
      // holding it here would deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void on(const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[path] = std::move(h);
  }
  void reply(const std::string& path, int status, std::string body,
             std::string type = "text/plain") {
    // Captures copies, as the handler runs later on a connection thread, after the arguments are
    // gone.
    on(path, [=](const SeenRequest&) {
      StandInReply r;
      r.status = status;
      r.body = body;
      r.headers = {{"Content-Type", type}};
      return r;
    });
  }
  // Requests on `path` get no answer until release() or the end.
  void stall(const std::string& path) {
    std::lock_guard lk(mu_);
    stalled_.insert(path);
  }
  void release() {
    std::lock_guard lk(mu_);
    // Never reset: after the first release, paths stalled later no longer wait either.
    released_ = true;
    cv_.notify_all();
  }

  std::vector<SeenRequest> seen(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<SeenRequest> out;
    for (auto& s : seen_)
      if (s.path == path) out.push_back(s);
    return out;
  }
  int count(const std::string& path) const { return int(seen(path).size()); }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void acceptLoop() {
    for (;;) {
      auto sock = std::make_unique<Socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      std::lock_guard lk(mu_);
      // Checked under the same lock the destructor sets it with, so a socket is either in open_ in
      // time to be shut down or dropped here.
      if (ec || stopping_) return;
      Socket* raw = sock.release();
      open_.insert(raw);
      threads_.emplace_back([this, raw] {
        serve(*raw);
        std::lock_guard lk(mu_);
        // Removal and deletion share one lock, so the destructor can't reach a deleted socket
        // through open_.
        open_.erase(raw);
        boost::system::error_code ignored;
        raw->close(ignored);
        delete raw;
      });
    }
  }

  void serve(Socket& s) {
    boost::system::error_code ec;
    boost::asio::streambuf buf;
    size_t headEnd = boost::asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    // The read may go past the blank line, so this copy can already contain the start of the body.
    std::string data(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    SeenRequest req;
    auto lines = splitString(data.substr(0, headEnd - 4), '\n');
    if (lines.empty()) return;
    auto first = splitString(trimSpace(lines[0]), ' ');
    if (first.size() < 2) return;
    req.method = first[0];
    auto q = first[1].find('?');
    // "/a?x=1" gives path "/a" and query "x=1"; without a '?', q is npos and substr takes the
    // whole target.
    req.path = first[1].substr(0, q);
    if (q != std::string::npos) req.query = first[1].substr(q + 1);
    size_t length = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      auto line = trimSpace(lines[i]);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                               std::string(trimSpace(line.substr(colon + 1))));
      if (equalsFold(req.headers.back().first, "Content-Length"))
        length = std::stoul(req.headers.back().second);
    }
    req.body = data.substr(headEnd);
    if (req.body.size() < length) {
      // Reads only what is still due: with a length of 10 and 4 bytes already here, 6 more.
      std::string rest(length - req.body.size(), '\0');
      boost::asio::read(s, boost::asio::buffer(rest), ec);
      if (ec) return;
      req.body += rest;
    }
    Handler h;
    bool stall = false;
    {
      std::lock_guard lk(mu_);
      // Recorded before any stall, so a test can see that a request arrived while its answer is
      // held back. The handler is copied out and called without the lock, which leaves it free to
      // call on() or seen().
      seen_.push_back(req);
      if (auto it = handlers_.find(req.path); it != handlers_.end()) h = it->second;
      stall = stalled_.count(req.path) > 0;
    }
    if (stall) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_ || stopping_; });
      if (stopping_) return;
    }
    StandInReply r;
    if (h) {
      r = h(req);
    } else {
      r.status = 404;
      r.body = "inconnu";
    }
    std::string body = r.body;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    if (r.compressible) {
      // gzip wins when both are accepted; with neither, the body goes out as it is.
      std::string accept = toLower(req.header("Accept-Encoding"));
      if (accept.find("gzip") != std::string::npos) {
        body = gzipOf(body);
        head += "Content-Encoding: gzip\r\n";
      } else if (accept.find("deflate") != std::string::npos) {
        body = zlibOf(body);
        head += "Content-Encoding: deflate\r\n";
      }
    }
    for (auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // Cleared only after the head is built, so HEAD still announces the length the body would
    // have.
    if (req.method == "HEAD") body.clear();
    boost::asio::write(s, boost::asio::buffer(head), ec);
    if (ec) return;
    if (r.trickle.count() == 0) {
      boost::asio::write(s, boost::asio::buffer(body), ec);
    } else {
      for (char c : body) {
        {
          std::unique_lock lk(mu_);
          // A timeout returns false and lets the next byte go; shutdown cuts the pause short. The
          // pause also precedes the first byte, so 4 bytes at 50 ms take about 200 ms.
          if (cv_.wait_for(lk, r.trickle, [&] { return stopping_; })) return;
        }
        boost::asio::write(s, boost::asio::buffer(&c, 1), ec);
        if (ec) return;
      }
    }
    // Closes the sending side only; the loop below then discards input until the client closes or
    // the destructor shuts the socket down.
    s.shutdown(Socket::shutdown_send, ec);
    // Lets the client read everything before the socket closes.
    char sink[256];
    while (!ec) s.read_some(boost::asio::buffer(sink), ec);
  }

  // Never run, since all socket calls here are blocking. Declared before acceptor_ so that it is
  // destroyed after it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread acceptThread_;
  // Guards the flags and containers below; mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, Handler> handlers_;
  std::set<std::string> stalled_;
  std::vector<SeenRequest> seen_;
  std::set<Socket*> open_;
  std::vector<std::thread> threads_;
};

}  // namespace brivo::test

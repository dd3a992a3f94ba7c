#pragma once
// A local TLS IRC server standing in for Twitch's chat host in the chat
// tests, and the certificates it presents (a test CA that only the tests
// trust, a server certificate for "localhost" and one for another host).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "support/testsupport.h"

namespace brivo::twitch::testing {

struct TestCerts {
  std::string ca;                   // CA certificate (PEM) to trust
  std::string cert, key;            // for "localhost"
  std::string otherCert, otherKey;  // for "chat.other.test", same CA
};

inline bool runOpenssl(const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Child c(argv, log);
  return c.wait(std::chrono::seconds(60)) == 0;
}

// Generated once per test process with the openssl command line.
inline const TestCerts& testCerts() {
  static test::TempDir dir;
  static TestCerts certs = [] {
    const auto& d = dir.path();
    const auto log = d / "openssl.log";
    auto p = [&](const char* n) { return (d / n).string(); };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "3", "-subj",
                         "/CN=Brivo test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    EXPECT_TRUE(runOpenssl(ca, log)) << test::readText(log);
    auto leaf = [&](const std::string& name, const std::string& host) {
      test::writeText(d / (name + ".ext"),
                      "subjectAltName=DNS:" + host +
                          "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
      std::vector<std::string> req = {"req", "-new"};
      req.insert(req.end(), ec.begin(), ec.end());
      req.insert(req.end(), {"-keyout", p((name + ".key").c_str()), "-out",
                             p((name + ".csr").c_str()), "-subj", "/CN=" + host});
      EXPECT_TRUE(runOpenssl(req, log)) << test::readText(log);
      EXPECT_TRUE(
          runOpenssl({"x509", "-req", "-in", p((name + ".csr").c_str()), "-CA", p("ca.pem"),
                      "-CAkey", p("ca.key"), "-set_serial", name == "srv" ? "2" : "3", "-days", "3",
                      "-extfile", p((name + ".ext").c_str()), "-out", p((name + ".pem").c_str())},
                     log))
          << test::readText(log);
    };
    leaf("srv", "localhost");
    leaf("other", "chat.other.test");
    return TestCerts{p("ca.pem"), p("srv.pem"), p("srv.key"), p("other.pem"), p("other.key")};
  }();
  return certs;
}

// Accepts TLS connections on 127.0.0.1 (port chosen by the system), records
// every line each connection sends, and lets the test write to or drop the
// latest connection. All socket work runs on one internal thread.
class IrcStandIn {
 public:
  IrcStandIn(const std::string& certFile, const std::string& keyFile)
      : tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        work_(boost::asio::make_work_guard(io_)) {
    tls_.use_certificate_chain_file(certFile);
    tls_.use_private_key_file(keyFile, boost::asio::ssl::context::pem);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~IrcStandIn() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  // From now on each PING a client sends is answered with a PONG, as
  // Twitch's server does.
  void answerPings() { answerPings_ = true; }

  // Connections that completed the TLS handshake.
  size_t connections() {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }
  size_t refused() {
    std::lock_guard lk(mu_);
    return refused_;
  }
  bool waitRefused(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return refused_ >= n; });
  }
  bool waitConnections(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return sessions_.size() >= n; });
  }
  // Waits for connection `index` to have sent `n` lines; returns them all.
  std::vector<std::string> waitLines(size_t index, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait,
                 [&] { return sessions_.size() > index && sessions_[index]->lines.size() >= n; });
    if (sessions_.size() <= index) return {};
    return sessions_[index]->lines;
  }
  bool waitClosed(size_t index) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait,
                        [&] { return sessions_.size() > index && sessions_[index]->closed; });
  }

  // Writes raw bytes to the latest connection; returns once written.
  bool send(const std::string& bytes) {
    std::promise<bool> done;
    boost::asio::post(io_, [&] {
      auto s = latest();
      if (!s) return done.set_value(false);
      auto data = std::make_shared<std::string>(bytes);
      boost::asio::async_write(s->stream, boost::asio::buffer(*data),
                               [&done, data, s](const boost::system::error_code& ec, std::size_t) {
                                 done.set_value(!ec);
                               });
    });
    return done.get_future().get();
  }
  bool sendLine(const std::string& line) { return send(line + "\r\n"); }

  // Closes the latest connection without a TLS close_notify.
  void drop() {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      if (auto s = latest()) {
        boost::system::error_code ec;
        s->stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        s->stream.lowest_layer().close(ec);
      }
      done.set_value();
    });
    done.get_future().get();
  }

  static constexpr std::chrono::seconds kWait{30};

 private:
  struct Session {
    explicit Session(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& c)
        : stream(std::move(s), c) {}
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    std::string pending;
    char buf[16384];
    std::vector<std::string> lines;  // guarded by mu_
    bool closed = false;             // guarded by mu_
  };

  std::shared_ptr<Session> latest() {
    std::lock_guard lk(mu_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }

  void accept() {
    acceptor_.async_accept(
        [this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket sock) {
          if (ec) return;
          auto s = std::make_shared<Session>(std::move(sock), tls_);
          s->stream.async_handshake(boost::asio::ssl::stream_base::server,
                                    [this, s](const boost::system::error_code& e) {
                                      {
                                        std::lock_guard lk(mu_);
                                        if (e)
                                          ++refused_;
                                        else
                                          sessions_.push_back(s);
                                      }
                                      cv_.notify_all();
                                      if (!e) read(s);
                                    });
          accept();
        });
  }

  void read(const std::shared_ptr<Session>& s) {
    s->stream.async_read_some(
        boost::asio::buffer(s->buf), [this, s](const boost::system::error_code& ec, std::size_t n) {
          s->pending.append(s->buf, n);
          std::vector<std::string> got;
          std::size_t nl;
          while ((nl = s->pending.find('\n')) != std::string::npos) {
            std::string line = s->pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            got.push_back(line);
            s->pending.erase(0, nl + 1);
          }
          {
            std::lock_guard lk(mu_);
            s->lines.insert(s->lines.end(), got.begin(), got.end());
            if (ec) s->closed = true;
          }
          cv_.notify_all();
          for (const auto& l : got)
            if (answerPings_ && !ec && l.rfind("PING", 0) == 0) {
              auto pong = std::make_shared<std::string>("PONG :tmi.twitch.tv\r\n");
              boost::asio::async_write(s->stream, boost::asio::buffer(*pong),
                                       [pong, s](const boost::system::error_code&, std::size_t) {});
            }
          if (!ec) read(s);
        });
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Session>> sessions_;  // guarded by mu_
  size_t refused_ = 0;                              // guarded by mu_
  std::atomic<bool> answerPings_{false};
};

// A system clock whose wall time is fixed, for the guest nick.
class FixedWallClock : public SystemClock {
 public:
  explicit FixedWallClock(long long nsSinceEpoch) : ns_(nsSinceEpoch) {}
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns_)));
  }

 private:
  long long ns_;
};

// Polls `cond` until it holds or 30 s pass (for state with no event to wait on).
inline bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brivo::twitch::testing

#pragma once
// Local stand-ins for the services Brivo calls (companion service, Twitch
// Helix) and a loopback server that serves a route table the way the
// control server does. Header-only: used by the twitch and companion
// tests.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/web_font.h"

namespace brivo::test {

// stop() is ignored until the accept loop runs: wait for it after starting.
inline void waitRunning(httplib::Server& srv) {
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One HTTP server on 127.0.0.1 with handlers per path, recording every
// request. A path can be made to stall until release() or destruction.
class StandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Seen {
    std::string method;
    std::string path;
    std::string query;  // raw "a=1&b=2"
    std::string body;
    std::map<std::string, std::string> headers;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string header(const std::string& k) const {
      auto it = headers.find(k);
      return it == headers.end() ? "" : it->second;
    }
  };

  StandIn() {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, "", req.body, {}};
      std::string q;
      for (auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
      s.query = q;
      for (auto& [k, v] : req.headers) s.headers[k] = v;
      Handler h;
      bool stall = false;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
        ++count_[req.path];
        cv_.notify_all();
        if (auto it = handlers_.find(req.path); it != handlers_.end()) h = it->second;
        stall = stalled_.count(req.path) > 0;
      }
      if (stall) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return released_ || stopping_; });
      }
      if (!h) {
        res.status = 404;
        res.set_content("inconnu", "text/plain");
        return;
      }
      h(req, res);
    };
    srv_.Get(".*", dispatch);
    srv_.Post(".*", dispatch);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("stand-in: bind failed");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    waitRunning(srv_);
  }

  ~StandIn() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void on(const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[path] = std::move(h);
  }
  // Answers `path` with a fixed status, body and content type.
  void reply(const std::string& path, int status, std::string body,
             std::string type = "application/json") {
    on(path, [status, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  void stall(const std::string& path) {
    std::lock_guard lk(mu_);
    stalled_.insert({path, true});
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  int count(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = count_.find(path);
    return it == count_.end() ? 0 : it->second;
  }
  std::vector<Seen> seen(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (auto& s : seen_)
      if (s.path == path) out.push_back(s);
    return out;
  }
  Seen last(const std::string& path) const {
    auto v = seen(path);
    if (v.empty()) throw std::runtime_error("stand-in: no request on " + path);
    return v.back();
  }
  // Waits until `path` has been asked `n` times (false after `limit`).
  bool waitFor(const std::string& path, int n,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      auto it = count_.find(path);
      return it != count_.end() && it->second >= n;
    });
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, bool> stalled_;
  std::map<std::string, int> count_;
  std::vector<Seen> seen_;
  bool released_ = false;
  bool stopping_ = false;
};

// A Helix stand-in: answers only requests that carry the expected bearer
// token and client id (401 otherwise), like Twitch does.
inline void requireHelixAuth(StandIn& s, const std::string& path, const std::string& token,
                             const std::string& clientId, int status, std::string body) {
  s.on(path, [=](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + token ||
        req.get_header_value("Client-Id") != clientId) {
      res.status = 401;
      res.set_content(R"({"error":"Unauthorized","status":401})", "application/json");
      return;
    }
    res.status = status;
    res.set_content(body, "application/json");
  });
}

// Serves a route table on 127.0.0.1 with the web layer the control server
// runs on. The table may be filled after construction: the server starts,
// with what the table holds then, on the first use of base() or client().
class RouteServer {
 public:
  explicit RouteServer(const web::Routes& routes) : routes_(routes) {}
  ~RouteServer() {
    if (server_) server_->stop();
  }
  int port() { return started().port(); }
  std::string base() { return "http://127.0.0.1:" + std::to_string(port()); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(30, 0);
    return c;
  }

 private:
  web::Server& started() {
    std::lock_guard lk(mu_);
    if (!server_) {
      // With the web font every page links, as Brivo's servers have it.
      web::Routes routes = routes_;
      web::registerWebFont(routes);
      server_ = std::make_unique<web::Server>(routes, web::ServerOptions{}, makeNullLogger());
      if (auto st = server_->start(); !st)
        throw std::runtime_error("route server: " + st.error().message());
    }
    return *server_;
  }

  const web::Routes& routes_;
  std::mutex mu_;
  std::unique_ptr<web::Server> server_;
};

}  // namespace brivo::test

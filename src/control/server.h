#pragma once
// The control server: HTTP on 127.0.0.1 only, the access rule applied to every
// request before routing, then the route table (exact paths and folder
// prefixes), method rules and body limits.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "common/result.h"
#include "control/routes.h"

namespace brivo::control {

inline constexpr std::string_view kRefusedText = "requête refusée (origine non autorisée)";

// The access rule. `port` is the control server's own port: the only origins
// allowed to send anything but GET/HEAD are this server's own pages.
bool localRequestAllowed(const httplib::Request& req, int port);

// Runs the route table on 127.0.0.1:port until stopped (or destroyed).
class ControlServer {
 public:
  ControlServer(Routes routes, int port, LoggerPtr log);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port and serves on a thread of its own. A bind failure is
  // returned (nothing is started).
  Status start();
  void stop();
  int port() const { return port_; }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);

  Routes routes_;
  int port_;
  LoggerPtr log_;
  httplib::Server svr_;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
};

// Registers nothing: builds the server for `routes` and starts it.
Result<std::unique_ptr<ControlServer>> startControlServer(Routes routes, int port, LoggerPtr log);

// Tries a TCP connection to host:port (300 ms each, 100 ms apart) until one
// succeeds (true) or `limit` has passed (false).
bool waitForServer(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace brivo::control

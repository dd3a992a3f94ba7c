#include "control/server.h"

#include <boost/asio.hpp>
#include <thread>

namespace brivo::control {

web::ServerOptions controlServerOptions(int port) {
  web::ServerOptions o;
  o.port = port;
  o.readyLog = [](int bound) {
    return "Interface de contrôle : http://localhost:" + std::to_string(bound);
  };
  return o;
}

std::unique_ptr<web::Server> makeControlServer(web::Routes routes, int port, LoggerPtr log) {
  return std::make_unique<web::Server>(std::move(routes), controlServerOptions(port),
                                       std::move(log));
}

Result<std::unique_ptr<web::Server>> startControlServer(web::Routes routes, int port,
                                                        LoggerPtr log) {
  auto s = makeControlServer(std::move(routes), port, std::move(log));
  if (auto st = s->start(); !st) return st.error();
  return s;
}

bool waitForServer(const std::string& host, int port, std::chrono::milliseconds limit,
                   std::stop_token stop) {
  namespace asio = boost::asio;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stop.stop_requested()) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    bool connected = false;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto eps = resolver.resolve(host, std::to_string(port), ec);
    if (!ec) {
      asio::async_connect(sock, eps,
                          [&](const boost::system::error_code& e, const auto&) { connected = !e; });
      io.run_for(std::chrono::milliseconds(300));
    }
    if (connected) return true;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace brivo::control

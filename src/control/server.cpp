#include "control/server.h"

#include <boost/asio.hpp>
#include <cerrno>
#include <system_error>

#include "control/answers.h"

namespace brivo::control {
namespace {

// host:port the way Go's SplitHostPort reads it; false when it does not split.
bool splitHostPort(std::string_view hp, std::string_view& host) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return false;
    host = hp.substr(1, close - 1);
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  return true;
}

bool isBodyMethod(const std::string& m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

}  // namespace

bool localRequestAllowed(const httplib::Request& req, int port) {
  std::string hostHeader = req.get_header_value("Host");
  std::string_view host = hostHeader;
  std::string_view split;
  if (splitHostPort(hostHeader, split)) host = split;
  if (!host.empty() && host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  if (req.method == "GET" || req.method == "HEAD") return true;
  std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  std::string origin = req.get_header_value("Origin");
  if (origin.empty()) return true;
  std::string p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p ||
         origin == "http://[::1]:" + p;
}

ControlServer::ControlServer(Routes routes, int port, LoggerPtr log)
    : routes_(std::move(routes)), port_(port), log_(std::move(log)) {
  // One task per request; long uploads must not starve the page's polls.
  svr_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // httplib's default lets a second process bind the same port (SO_REUSEPORT):
  // two instances would then share the port instead of the second failing.
  // Only SO_REUSEADDR (restart past TIME_WAIT) is kept; on Windows httplib's
  // own choice (exclusive address use) is right.
  svr_.set_socket_options([](socket_t sock) {
#ifdef _WIN32
    httplib::default_socket_options(sock);
#else
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
  });
  svr_.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  // Bodies are read by dispatch() through each route's limit; this is only
  // the outer bound of what httplib accepts at all.
  svr_.set_payload_max_length(size_t(1) << 30);
  svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (localRequestAllowed(req, port_)) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    answerText(res, 403, kRefusedText);
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string all = R"([\s\S]*)";
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res, nullptr);
  };
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
  svr_.Get(all, plain);
  svr_.Options(all, plain);
  svr_.Post(all, withBody);
  svr_.Put(all, withBody);
  svr_.Patch(all, withBody);
  svr_.Delete(all, withBody);
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::dispatch(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  // An answer given without reading the body ends the connection, so what is
  // left of the body is never read as the next request.
  auto unread = [&] {
    if (reader) res.set_header("Connection", "close");
  };
  const Route* r = routes_.find(req.path);
  if (!r) return unread(), answerNotFound(res);
  const std::string& m = req.method;
  if (r->methods == Methods::Post && m != "POST")
    return unread(), answerText(res, 405, "POST requis");
  if (r->methods == Methods::GetPost && m != "GET" && m != "HEAD" && m != "POST")
    return unread(), answerText(res, 405, "méthode non supportée");

  if (r->stream) {
    if (reader) return r->stream(req, res, *reader);
    httplib::ContentReader none([](httplib::ContentReceiver) { return true; },
                                [](httplib::MultipartContentHeader, httplib::ContentReceiver) {
                                  return true;
                                });
    return r->stream(req, res, none);
  }
  if (!reader || !isBodyMethod(m)) return r->handler(req, res);

  std::string body;
  bool tooBig = false;
  bool ok = (*reader)([&](const char* data, size_t n) {
    if (body.size() + n > r->maxBody) {
      tooBig = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (tooBig) return unread(), answerText(res, 413, "requête trop volumineuse");
  if (!ok) return unread(), answerText(res, 400, "lecture de la requête échouée");
  httplib::Request withBody = req;
  withBody.body = std::move(body);
  r->handler(withBody, res);
}

Status ControlServer::start() {
  if (thread_.joinable()) return Error("serveur déjà démarré");
  errno = 0;
  if (!svr_.bind_to_port("127.0.0.1", port_)) {
    int e = errno;
    if (e == 0) return errorf("écoute sur 127.0.0.1:{} impossible", port_);
    return errorf("écoute sur 127.0.0.1:{} impossible : {}", port_,
                  std::error_code(e, std::generic_category()).message());
  }
  log_->info("Interface de contrôle : http://localhost:{}", port_);
  listenEnded_ = false;
  thread_ = std::thread([this] {
    if (!svr_.listen_after_bind())
      log_->error("Serveur web arrêté : écoute sur 127.0.0.1:{} interrompue", port_);
    listenEnded_ = true;
  });
  // httplib's stop() only acts once the loop runs: wait for it, so a stop
  // right after the start can never leave the loop running forever.
  while (!svr_.is_running() && !listenEnded_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return okStatus();
}

void ControlServer::stop() {
  svr_.stop();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<ControlServer>> startControlServer(Routes routes, int port, LoggerPtr log) {
  auto s = std::make_unique<ControlServer>(std::move(routes), port, std::move(log));
  if (auto st = s->start(); !st) return st.error();
  return s;
}

bool waitForServer(const std::string& host, int port, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    bool connected = false;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto eps = resolver.resolve(host, std::to_string(port), ec);
    if (!ec) {
      asio::async_connect(sock, eps, [&](const boost::system::error_code& e, const auto&) {
        connected = !e;
      });
      io.run_for(std::chrono::milliseconds(300));
    }
    if (connected) return true;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace brivo::control

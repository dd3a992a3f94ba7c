// The RTMP server: an accept loop on its own io_context, and one thread per
// connection running a ServerSession over a Transport with deadlines.
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/post.hpp>

#include "rtmp/rtmp.h"
#include "rtmp/session.h"
#include "rtmp/transport.h"

namespace brivo::rtmp {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

struct Conn {
  std::uint64_t id = 0;
  Transport transport;
  std::thread thread;
  std::atomic<bool> finished{false};
};

}  // namespace

struct Server::Impl {
  HandlerFactory factory;
  LoggerPtr log;
  ServerOptions opt;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::mutex mu;  // guards conns and stopped
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  bool stopped = false;
  std::uint64_t nextId = 1;

  void accept();
  void runConnection(const std::shared_ptr<Conn>& c);
  void reapFinished();
};

namespace {

void fillRandom(std::span<std::uint8_t> out) {
  // Handshake filler only: no secret depends on it.
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
}

}  // namespace

void Server::Impl::reapFinished() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard lk(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->second->finished) {
        done.push_back(it->second);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
}

void Server::Impl::accept() {
  auto c = std::make_shared<Conn>();
  acceptor->async_accept(c->transport.socket(), [this, c](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      log->warn("RTMP : accept : {}", ec.message());
      // Out of descriptors and the like: pause briefly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      accept();
      return;
    }
    reapFinished();
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      if (conns.size() >= opt.maxConnections) {
        log->warn("RTMP : trop de connexions, connexion refusée");
        c->transport.close();
      } else {
        c->id = nextId++;
        conns[c->id] = c;
        c->thread = std::thread([this, c] { runConnection(c); });
      }
    }
    accept();
  });
}

void Server::Impl::runConnection(const std::shared_ptr<Conn>& c) {
  Transport& t = c->transport;
  ConnInfo info;
  info.id = c->id;
  boost::system::error_code ec;
  auto ep = t.socket().remote_endpoint(ec);
  if (!ec) info.remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  {
    boost::system::error_code ignored;
    t.socket().set_option(tcp::no_delay(true), ignored);
  }
  std::unique_ptr<Handler> handler;
  Status reason;
  try {
    handler = factory(info);
    if (handler) {
      handler->OnServe(info);
      std::uint8_t random[kHandshakeSize - 8];
      fillRandom(random);
      auto epochMs = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
      ServerSession session(*handler, opt, random, epochMs, log);
      std::vector<std::uint8_t> buf(64 * 1024);
      ByteVec out;
      const auto handshakeDeadline = Clock::now() + opt.handshakeTimeout;
      for (;;) {
        auto deadline = session.handshakeDone() ? Clock::now() + opt.idleTimeout : handshakeDeadline;
        auto n = t.readSome(buf.data(), buf.size(), deadline);
        if (!n) {
          if (!t.peerClosed()) reason = n.error().wrap(session.handshakeDone() ? "lecture" : "poignée de main");
          break;
        }
        out.clear();
        Status st = session.receive(std::span<const std::uint8_t>(buf.data(), *n), out);
        if (!out.empty()) {
          if (auto w = t.writeAll(asio::buffer(out), Clock::now() + opt.writeTimeout); !w) {
            reason = w.error().wrap("écriture");
            break;
          }
        }
        if (!st) {
          reason = st;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    reason = errorf("exception : {}", e.what());
  }
  t.close();
  if (handler) {
    try {
      handler->OnClose(reason);
    } catch (const std::exception& e) {
      log->error("RTMP : OnClose : exception : {}", e.what());
    }
  }
  if (!reason) log->info("RTMP : connexion {} ({}) fermée : {}", info.id, info.remote, reason.error().message());
  c->finished = true;
}

Server::Server(HandlerFactory factory, LoggerPtr log, ServerOptions opt) : impl_(std::make_unique<Impl>()) {
  impl_->factory = std::move(factory);
  impl_->log = log ? std::move(log) : makeNullLogger();
  impl_->opt = opt;
}

Server::~Server() {
  stop();
  // serve() may not have run: join whatever is left.
  std::map<std::uint64_t, std::shared_ptr<Conn>> left;
  {
    std::lock_guard lk(impl_->mu);
    left.swap(impl_->conns);
  }
  for (auto& [id, c] : left)
    if (c->thread.joinable()) c->thread.join();
}

Status Server::serve(tcp::acceptor&& acceptor) {
  Impl& m = *impl_;
  try {
    {
      std::lock_guard lk(m.mu);
      if (m.stopped) return okStatus();
      auto protocol = acceptor.local_endpoint().protocol();
      auto port = acceptor.local_endpoint().port();
      // Move the listening socket onto our own io_context.
      m.acceptor = std::make_unique<tcp::acceptor>(m.io, protocol, acceptor.release());
      port_ = port;
    }
    m.accept();
    m.io.run();
  } catch (const std::exception& e) {
    stop();
    m.log->error("RTMP : serveur : {}", e.what());
    return errorf("serveur RTMP : {}", e.what());
  }
  // Stopped: end every connection and wait for them.
  std::map<std::uint64_t, std::shared_ptr<Conn>> left;
  {
    std::lock_guard lk(m.mu);
    for (auto& [id, c] : m.conns) c->transport.closeAsync();
    left.swap(m.conns);
  }
  for (auto& [id, c] : left)
    if (c->thread.joinable()) c->thread.join();
  return okStatus();
}

void Server::stop() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.stopped) return;
  m.stopped = true;
  asio::post(m.io, [&m] {
    boost::system::error_code ec;
    if (m.acceptor) m.acceptor->close(ec);
  });
  for (auto& [id, c] : m.conns) c->transport.closeAsync();
}

}  // namespace brivo::rtmp

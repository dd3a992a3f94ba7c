// The RTMP server: an accept loop on its own io_context, and one thread per
// connection running a ServerSession over a Transport with deadlines.
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <thread>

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
  SessionHandlerFactory factory_;
  LoggerPtr log_;
  ServerOptions opt_;
  asio::io_context io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::mutex mu_;  // guards conns_ and stopped_
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  bool stopped_ = false;
  std::uint64_t nextId_ = 1;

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
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->finished) {
        done.push_back(it->second);
        it = conns_.erase(it);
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
  acceptor_->async_accept(c->transport.socket(), [this, c](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (ec) {
      log_->warn("RTMP : accept : {}", ec.message());
      // Out of descriptors and the like: pause briefly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      accept();
      return;
    }
    reapFinished();
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      if (conns_.size() >= opt_.maxConnections) {
        log_->warn("RTMP : trop de connexions, connexion refusée");
        c->transport.close();
      } else {
        c->id = nextId_++;
        conns_[c->id] = c;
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
  std::unique_ptr<SessionHandler> handler;
  Status reason;
  try {
    handler = factory_(info);
    if (handler) {
      handler->onServe(info);
      std::uint8_t random[kHandshakeSize - 8];
      fillRandom(random);
      auto epochMs =
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
      ServerSession session(*handler, opt_, random, epochMs, log_);
      std::vector<std::uint8_t> buf(64 * 1024);
      ByteVec out;
      const auto handshakeDeadline = Clock::now() + opt_.handshakeTimeout;
      for (;;) {
        auto deadline =
            session.handshakeDone() ? Clock::now() + opt_.idleTimeout : handshakeDeadline;
        auto n = t.readSome(buf.data(), buf.size(), deadline);
        if (!n) {
          if (!t.peerClosed())
            reason = n.error().wrap(session.handshakeDone() ? "lecture" : "poignée de main");
          break;
        }
        out.clear();
        Status st = session.receive(std::span<const std::uint8_t>(buf.data(), *n), out);
        if (!out.empty()) {
          if (auto w = t.writeAll(asio::buffer(out), Clock::now() + opt_.writeTimeout); !w) {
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
      handler->onClose(reason);
    } catch (const std::exception& e) {
      log_->error("RTMP : onClose : exception : {}", e.what());
    }
  }
  if (!reason)
    log_->info("RTMP : connexion {} ({}) fermée : {}", info.id, info.remote,
               reason.error().message());
  c->finished = true;
}

Server::Server(SessionHandlerFactory factory, LoggerPtr log, ServerOptions opt)
    : impl_(std::make_unique<Impl>()) {
  impl_->factory_ = std::move(factory);
  impl_->log_ = log ? std::move(log) : makeNullLogger();
  impl_->opt_ = opt;
}

Server::~Server() {
  stop();
  // serve() may not have run: join whatever is left.
  std::map<std::uint64_t, std::shared_ptr<Conn>> left;
  {
    std::lock_guard lk(impl_->mu_);
    left.swap(impl_->conns_);
  }
  for (auto& [id, c] : left)
    if (c->thread.joinable()) c->thread.join();
}

Status Server::serve(tcp::acceptor&& acceptor) {
  Impl& m = *impl_;
  try {
    {
      std::lock_guard lk(m.mu_);
      if (m.stopped_) return okStatus();
      auto protocol = acceptor.local_endpoint().protocol();
      auto port = acceptor.local_endpoint().port();
      // Move the listening socket onto our own io_context.
      m.acceptor_ = std::make_unique<tcp::acceptor>(m.io_, protocol, acceptor.release());
      port_ = port;
    }
    m.accept();
    m.io_.run();
  } catch (const std::exception& e) {
    stop();
    m.log_->error("RTMP : serveur : {}", e.what());
    return errorf("serveur RTMP : {}", e.what());
  }
  // Stopped: end every connection and wait for them.
  std::map<std::uint64_t, std::shared_ptr<Conn>> left;
  {
    std::lock_guard lk(m.mu_);
    for (auto& [id, c] : m.conns_) c->transport.closeAsync();
    left.swap(m.conns_);
  }
  for (auto& [id, c] : left)
    if (c->thread.joinable()) c->thread.join();
  return okStatus();
}

void Server::stop() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu_);
  if (m.stopped_) return;
  m.stopped_ = true;
  asio::post(m.io_, [&m] {
    boost::system::error_code ec;
    if (m.acceptor_) m.acceptor_->close(ec);
  });
  for (auto& [id, c] : m.conns_) c->transport.closeAsync();
}

}  // namespace brivo::rtmp

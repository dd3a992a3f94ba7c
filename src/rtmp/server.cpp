// The RTMP server: an accept loop on its own io_context, and one thread per
// connection running a ServerSession over a Transport with deadlines.
#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/listen.h"
#include "platform/socket_wait.h"
#include "platform/thread.h"
#include "rtmp/rtmp.h"
#include "rtmp/session.h"
#include "rtmp/transport.h"

namespace brivo::rtmp {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

struct Conn {
  std::uint64_t id = 0;
  std::string address;  // the peer's address without its port; set before the thread starts
  std::string remote;   // "ip:port"
  // The socket's handle, taken before the thread starts: the limits ask the
  // system whether the peer has sent anything its thread has not read yet.
  std::optional<tcp::socket::native_handle_type> handle;
  Transport transport;
  std::thread thread;
  std::atomic<bool> finished{false};

  // Where the connection stands for the connection limits (see rtmp.h).
  std::mutex mu;  // guards the fields below, for field access only
  Stage stage = Stage::handshake;
  Stage furthest = Stage::handshake;
  Clock::time_point lastStep;  // accepted, or last got further in its setup than ever before
  bool heard = false;          // a byte has come from the peer
  bool nameAsked = false;      // the handler asks for a stream name
  bool named = false;          // has named it
  bool misnamed = false;       // has named another stream
  std::string closedBecause;   // set when the limits close it
};

// What the accept loop knows of one pending connection.
struct PendingConn {
  std::shared_ptr<Conn> conn;
  Stage furthest;
  bool heard;
  bool waiting;  // not heard, but bytes wait for its thread (a busy machine)
  bool nameAsked;
  bool named;
  bool misnamed;
  Clock::time_point lastStep;

  // Closed before `o`: it has named another stream than the one asked for
  // while `o` has not, or it has not named the stream asked for while `o` has,
  // or (no name asked) it got less far in its setup, or as far but has sent
  // nothing yet (its thread has read nothing, and nothing waits for it), or
  // the same and it has waited longer since its last step.
  bool closesBefore(const PendingConn& o) const {
    if (misnamed != o.misnamed) return misnamed;
    if (named != o.named) return !named;
    // While a name is asked, steps short of it are no progress.
    if (!nameAsked && !o.nameAsked && furthest != o.furthest) return furthest < o.furthest;
    if (heard != o.heard) return !heard;
    if (!heard && waiting != o.waiting) return !waiting;
    return lastStep < o.lastStep;
  }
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
  // Under mu_: closes pending connections as the limits require for a new
  // connection from `address`. False when it must be refused.
  bool makeRoomFor(const std::string& address);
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

namespace {

// The address that the limits count by: an IPv4 peer seen through an IPv6
// socket counts as its IPv4 address.
std::string peerAddress(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

bool Server::Impl::makeRoomFor(const std::string& address) {
  const std::size_t maxPending = std::max<std::size_t>(opt_.maxPendingPerAddress, 1);
  // A few rounds: a connection chosen may start publishing before it is marked.
  for (int round = 0; round < 4; ++round) {
    std::map<std::string, std::vector<PendingConn>> pending;
    std::size_t open = 0;
    for (auto& [id, c] : conns_) {
      if (c->finished) continue;
      std::lock_guard lk(c->mu);
      if (!c->closedBecause.empty()) continue;
      ++open;
      if (c->stage != Stage::publishing) {
        // A publisher whose thread the machine has not run yet has still
        // sent its handshake: it is not one of the silent ones.
        const bool waiting = !c->heard && c->handle && platform::bytesWaiting(*c->handle) > 0;
        pending[c->address].push_back(
            {c, c->furthest, c->heard, waiting, c->nameAsked, c->named, c->misnamed, c->lastStep});
      }
    }
    const std::vector<PendingConn>* from = nullptr;
    std::string because;
    if (auto it = pending.find(address); it != pending.end() && it->second.size() >= maxPending) {
      from = &it->second;
      because = fmt::format("{} connexions sans publication depuis {}", it->second.size(), address);
    } else if (open >= opt_.maxConnections) {
      for (const auto& [addr, list] : pending)
        if (!from || list.size() > from->size()) from = &list;
      if (!from) return false;  // every connection publishes
      because = fmt::format("{} connexions ouvertes", open);
    } else {
      return true;
    }
    // The one that has made the least progress: a program that connects and
    // never speaks gives way to a publisher going through its setup, however
    // often it reconnects.
    const PendingConn* victim = &from->front();
    for (const auto& p : *from)
      if (p.closesBefore(*victim)) victim = &p;
    auto& c = victim->conn;
    bool marked = false;
    {
      std::lock_guard lk(c->mu);
      if (c->stage != Stage::publishing && c->closedBecause.empty()) {
        c->closedBecause = "fermée pour laisser la place à une nouvelle connexion : " + because;
        marked = true;
      }
    }
    if (marked) {
      c->transport.closeAsync();
      return true;  // one closed, one let in: the counts stay within the limits
    }
  }
  return false;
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
    platform::keepFromChildren(c->transport.socket());
    c->handle = c->transport.socket().native_handle();
    reapFinished();
    boost::system::error_code epErr;
    auto ep = c->transport.socket().remote_endpoint(epErr);
    if (!epErr) {
      c->address = peerAddress(ep);
      c->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    {
      std::lock_guard lk(c->mu);
      c->lastStep = Clock::now();
    }
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      if (epErr || !makeRoomFor(c->address)) {
        // Gone before it could be counted, or every slot publishes.
        if (!epErr) log_->warn("RTMP : trop de connexions, connexion refusée");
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
  platform::markStreamReaderThread();
  Transport& t = c->transport;
  ConnInfo info;
  info.id = c->id;
  info.remote = c->remote;
  // The reason the limits closed this connection, if they did.
  auto closedBecause = [&c]() -> std::optional<Error> {
    std::lock_guard lk(c->mu);
    if (c->closedBecause.empty()) return std::nullopt;
    return Error(c->closedBecause);
  };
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
      {
        const bool asked = handler->asksStreamName();
        std::lock_guard lk(c->mu);
        c->nameAsked = asked;
      }
      session.setStageListener([&c, &handler](Stage s) -> Status {
        const bool asked = handler->asksStreamName();
        std::lock_guard lk(c->mu);
        c->nameAsked = asked;
        if (!c->closedBecause.empty()) return Error(c->closedBecause);
        c->stage = s;
        if (s > c->furthest) {
          c->furthest = s;
          c->lastStep = Clock::now();
        }
        return okStatus();
      });
      session.setNameListener([&c](StreamNameCheck check) {
        std::lock_guard lk(c->mu);
        if (check == StreamNameCheck::allowed)
          c->named = true;
        else
          c->misnamed = true;  // the first to go; its publish ends it
      });
      // Room for what a paced publisher sends between two reads.
      std::vector<std::uint8_t> buf(256 * 1024);
      ByteVec out;
      const auto handshakeDeadline = Clock::now() + opt_.handshakeTimeout;
      Clock::time_point publishDeadline;  // set at the handshake, and when a publish ends
      for (;;) {
        const auto now = Clock::now();
        auto deadline = handshakeDeadline;
        if (session.handshakeDone()) {
          deadline = now + opt_.idleTimeout;
          if (!session.publishing()) deadline = std::min(deadline, publishDeadline);
        }
        auto n = t.readSome(buf.data(), buf.size(), deadline);
        if (n && *n > 0 && !session.handshakeDone()) {
          std::lock_guard lk(c->mu);
          c->heard = true;
        }
        if (!n) {
          if (session.handshakeDone() && !session.publishing() && Clock::now() >= publishDeadline) {
            reason = errorf("aucune publication dans les {} après la poignée de main",
                            durationText(opt_.publishTimeout));
          } else if (!t.peerClosed()) {
            reason = n.error().wrap(session.handshakeDone() ? "lecture" : "poignée de main");
          }
          break;
        }
        out.clear();
        const bool wasHandshaken = session.handshakeDone();
        const bool wasPublishing = session.publishing();
        Status st = session.receive(std::span<const std::uint8_t>(buf.data(), *n), out);
        handler->onReadHandled();
        if ((!wasHandshaken && session.handshakeDone()) || (wasPublishing && !session.publishing()))
          publishDeadline = Clock::now() + opt_.publishTimeout;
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
        t.setReadLowWater(std::min(session.bytesWorthWaitingFor(), buf.size()));
        // A full buffer means more is waiting: read it at once.
        if (session.publishing() && *n < buf.size()) {
          if (auto pace = handler->inputPacing(); pace.count() > 0)
            std::this_thread::sleep_for(pace);
        }
      }
    }
  } catch (const std::exception& e) {
    reason = errorf("exception : {}", e.what());
  }
  // Closed by the limits: whatever the read or write then reported.
  if (auto closed = closedBecause()) reason = *closed;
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
      // Move the listening socket onto our own io_context. Windows cannot
      // take a socket away from its completion port: there the socket is
      // closed and the same address bound again at once (a listening socket
      // leaves nothing behind that would hold the port).
      boost::system::error_code rec;
      auto handle = acceptor.release(rec);
      if (!rec) {
        m.acceptor_ = std::make_unique<tcp::acceptor>(m.io_, protocol, handle);
      } else if (rec == boost::asio::error::operation_not_supported) {
        const auto at = acceptor.local_endpoint();
        acceptor.close();
        m.acceptor_ = std::make_unique<tcp::acceptor>(m.io_);
        m.acceptor_->open(protocol);
        boost::system::error_code oec;
        platform::setListenOptions(*m.acceptor_, oec);
        m.acceptor_->bind(at);
        m.acceptor_->listen();
      } else {
        throw boost::system::system_error(rec, "release");
      }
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

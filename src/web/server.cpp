#include "web/server.h"

#include "platform/listen.h"
#include "web/access.h"
#include "web/connection.h"

namespace brivo::web {

Server::Impl::Impl(Routes r, ServerOptions o, LoggerPtr l)
    : routes(std::move(r)),
      opts(std::move(o)),
      log(l ? std::move(l) : makeNullLogger()),
      pool(opts.workers) {}

void Server::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket s) {
    if (self->stopping || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      self->log->warn("Serveur web 127.0.0.1:{} : accept : {}", self->port, ec.message());
      self->acceptRetry.expires_after(std::chrono::milliseconds(100));
      self->acceptRetry.async_wait([self](error_code e) {
        if (!e && !self->stopping) self->accept();
      });
      return;
    }
    self->onAccepted(std::move(s));
    self->accept();
  });
}

void Server::Impl::onAccepted(tcp::socket s) {
  platform::keepFromChildren(s);
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  if (ordinary >= opts.maxConnections) {
    statDropped.fetch_add(1);
    // The oldest connection still waiting for its head, else the slowest
    // body: a client trickling bytes gives way to one that sends.
    Connection* victim = !waiting.empty() ? waiting.front() : slowestBody();
    if (!victim) {
      // Every connection is busy with a request: this one waits its turn
      // outside.
      s.close(ec);
      return;
    }
    auto it = all.find(victim);
    if (it != all.end()) {
      auto keep = it->second;
      keep->abort();
    }
  }
  auto c = std::make_shared<Connection>(*this, std::move(s));
  all.emplace(c.get(), c);
  ++ordinary;
  publishStats();
  c->start();
}

void Server::Impl::closeAll() {
  error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  std::vector<std::shared_ptr<Connection>> conns;
  conns.reserve(all.size());
  for (auto& [p, c] : all) conns.push_back(c);
  for (auto& c : conns) c->abort();
}

void Server::Impl::forget(Connection* c) {
  removeWaiting(c);
  removeBody(c);
  auto it = all.find(c);
  if (it == all.end()) return;
  if (c->isStream) {
    --streams;
  } else {
    --ordinary;
  }
  all.erase(it);
  publishStats();
}

void Server::Impl::addWaiting(Connection* c) {
  if (c->inWaiting) return;
  c->waitPos = waiting.insert(waiting.end(), c);
  c->inWaiting = true;
}

void Server::Impl::removeWaiting(Connection* c) {
  if (!c->inWaiting) return;
  waiting.erase(c->waitPos);
  c->inWaiting = false;
}

void Server::Impl::addBody(Connection* c) {
  if (c->inBodies) return;
  c->bodyPos = bodies.insert(bodies.end(), c);
  c->inBodies = true;
}

void Server::Impl::removeBody(Connection* c) {
  if (!c->inBodies) return;
  bodies.erase(c->bodyPos);
  c->inBodies = false;
}

Connection* Server::Impl::slowestBody() const {
  const auto now = std::chrono::steady_clock::now();
  Connection* slowest = nullptr;
  double lowest = 0;
  for (Connection* c : bodies) {  // oldest first: the oldest wins a tie
    double r = c->bodyRate(now);
    if (!slowest || r < lowest) {
      slowest = c;
      lowest = r;
    }
  }
  return slowest;
}

void Server::Impl::becameStream(Connection* c) {
  if (c->isStream) return;
  c->isStream = true;
  --ordinary;
  ++streams;
  publishStats();
}

void Server::Impl::publishStats() {
  statConnections.store(ordinary);
  statStreams.store(streams);
}

Server::Server(Routes routes, ServerOptions opts, LoggerPtr log)
    : impl_(std::make_shared<Impl>(std::move(routes), std::move(opts), std::move(log))) {}

Server::~Server() { stop(); }

Status Server::listen() {
  Impl& s = *impl_;
  std::lock_guard lk(s.stopMu);
  if (s.stopped) return Error("serveur arrêté");
  return s.listen();
}

void Server::setRoutes(Routes routes) {
  Impl& s = *impl_;
  std::lock_guard lk(s.stopMu);
  if (!s.started) s.routes = std::move(routes);
}

Status Server::Impl::listen() {
  if (listening) return Error("serveur déjà à l'écoute");
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(opts.port);
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(opts.port));
  acceptor.open(ep.protocol(), ec);
  // A second instance gets "address in use" instead of sharing the port.
  if (!ec) platform::setListenOptions(acceptor, ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port = acceptor.local_endpoint(ec).port();
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Error(where + " : " + ec.message());
  }
  origins = opts.allowedOrigins.empty() ? loopbackOrigins(port) : opts.allowedOrigins;
  listening = true;
  return okStatus();
}

Status Server::start() {
  Impl& s = *impl_;
  std::lock_guard lk(s.stopMu);
  if (s.stopped) return Error("serveur arrêté");
  if (s.started) return Error("serveur déjà démarré");
  if (!s.listening)
    if (auto st = s.listen(); !st) return st;
  s.started = true;
  if (s.opts.readyLog) s.log->info("{}", s.opts.readyLog(s.port));
  s.work.emplace(s.io.get_executor());
  s.accept();
  s.ioThread = std::thread([impl = impl_] {
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        impl->log->error("Serveur web 127.0.0.1:{} : {}", impl->port, e.what());
      } catch (...) {
        impl->log->error("Serveur web 127.0.0.1:{} : exception inconnue", impl->port);
      }
    }
  });
  return okStatus();
}

void Server::stop() {
  Impl& s = *impl_;
  std::lock_guard lk(s.stopMu);
  if (s.stopped) return;
  s.stopped = true;
  s.stopping = true;
  if (!s.started) {
    // Bound but never served: only the listener to close.
    error_code ignored;
    s.acceptor.close(ignored);
    return;
  }
  auto impl = impl_;
  asio::post(s.io, [impl] { impl->closeAll(); });
  // Running handlers end (their readers fail once the sockets are closed);
  // what they answer is dropped.
  s.pool.stop();
  s.work.reset();
  asio::post(s.io, [impl] {
    impl->closeAll();
    impl->io.stop();
  });
  if (s.ioThread.get_id() == std::this_thread::get_id()) {
    s.ioThread.detach();
    return;
  }
  if (s.ioThread.joinable()) s.ioThread.join();
  // What was posted after the last run (answers of handlers, subscriptions)
  // runs now and finds everything closed, so nothing stays subscribed.
  s.io.restart();
  s.io.poll();
}

int Server::port() const { return impl_->port; }

Server::Stats Server::stats() const {
  return Stats{impl_->statConnections.load(), impl_->statStreams.load(), impl_->statDropped.load()};
}

}  // namespace brivo::web

// The event-stream side of a connection: once a request reaches an event
// route, the connection writes the hub's frames to the client as chunks,
// sends a comment line when idle, and ends when the client goes away, the
// hub closes the client or the server stops.
#include <charconv>

#include "web/connection.h"

namespace brivo::web {
namespace {

std::string hex(size_t n) {
  char b[20];
  auto [p, ec] = std::to_chars(b, b + sizeof b, n, 16);
  return std::string(b, p);
}

}  // namespace

void Connection::startEvents() {
  if (srv_.streams >= srv_.opts.maxStreams)
    return answerAndClose(503, "trop de flux d'événements ouverts");
  srv_.becameStream(this);
  hub_ = route_->hub;
  auto self = shared_from_this();
  // Subscribing builds the initial frame under the feature's lock: never on
  // the network thread.
  bool queued = srv_.pool.submit([self, impl = srv_.shared_from_this()] {
    auto c = self->hub_->subscribe();
    auto keepAlive = self->hub_->options().keepAlive;
    std::string busy = c ? std::string() : self->hub_->options().busyText;
    asio::post(self->srv_.io, [self, c, keepAlive, busy] {
      if (self->finished_) {
        if (c) self->hub_->unsubscribe(c);
        return;
      }
      if (!c) return self->answerAndClose(503, busy);
      self->onSubscribed(c, keepAlive);
    });
  });
  if (!queued) finish();
}

void Connection::onSubscribed(std::shared_ptr<EventClient> c, std::chrono::milliseconds keepAlive) {
  client_ = std::move(c);
  pingEvery_ = keepAlive;
  if (srv_.opts.streamSendBuffer > 0) {
    error_code ignored;
    sock_.set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(srv_.opts.streamSendBuffer)), ignored);
  }
  chunked_ = req_.version >= 11;
  head_ =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "X-Content-Type-Options: nosniff\r\n";
  head_ += chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  writing_ = true;
  arm(srv_.opts.writeTimeout);
  asio::async_write(sock_, asio::buffer(head_), [self = shared_from_this()](error_code ec, size_t) {
    if (self->finished_) return;
    self->disarm();
    self->writing_ = false;
    if (ec) return self->finish();
    self->watchClose();
    self->armPing();
    self->pump();
  });
}

void Connection::watchClose() {
  // A stream's client sends nothing more: any end of the read side means it
  // went away. Stray bytes are thrown away.
  if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
  sock_.async_read_some(asio::buffer(scratch_.get(), kScratch),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->finished_) return;
                          if (ec) return self->finish();
                          self->watchClose();
                        });
}

void Connection::pump() {
  if (finished_ || writing_ || ended_) return;
  // Called from a publishing thread: it keeps the server's state alive
  // until its post is made.
  Frame f = client_->take([weak = weak_from_this(), impl = srv_.shared_from_this()] {
    asio::post(impl->io, [weak] {
      if (auto self = weak.lock()) self->pump();
    });
  });
  if (f) return writeChunk(std::move(f));
  if (client_->closed()) endStream();
}

void Connection::writeChunk(Frame f) {
  writing_ = true;
  current_ = std::move(f);
  std::array<asio::const_buffer, 3> bufs;
  size_t count = 1;
  if (chunked_) {
    chunkHead_ = hex(current_->size()) + "\r\n";
    bufs[0] = asio::buffer(chunkHead_);
    bufs[1] = asio::buffer(*current_);
    bufs[2] = asio::buffer("\r\n", 2);
    count = 3;
  } else {
    bufs[0] = asio::buffer(*current_);
  }
  arm(srv_.opts.writeTimeout);
  asio::async_write(sock_, std::vector<asio::const_buffer>(bufs.begin(), bufs.begin() + count),
                    [self = shared_from_this()](error_code ec, size_t) {
                      if (self->finished_) return;
                      self->disarm();
                      self->writing_ = false;
                      self->current_.reset();
                      if (ec) return self->finish();
                      self->pump();
                    });
}

void Connection::armPing() {
  if (pingEvery_.count() <= 0) return;
  pingTimer_.expires_after(pingEvery_);
  pingTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->finished_ || self->ended_) return;
    // Sent when nothing else is going out; a write that fails ends the
    // stream of a client that went away.
    static const Frame kPing = std::make_shared<const std::string>(":\n\n");
    if (!self->writing_) self->writeChunk(kPing);
    self->armPing();
  });
}

void Connection::endStream() {
  if (ended_) return;
  ended_ = true;
  pingTimer_.cancel();
  if (!chunked_) return finish();
  static const std::string kLast = "0\r\n\r\n";
  writing_ = true;
  arm(srv_.opts.writeTimeout);
  asio::async_write(sock_, asio::buffer(kLast),
                    [self = shared_from_this()](error_code, size_t) { self->finish(); });
}

}  // namespace brivo::web

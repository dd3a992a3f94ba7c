#include "rtmp/transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace brivo::rtmp {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

std::string errText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "connexion fermée par le pair";
  if (ec == asio::error::connection_reset) return "connexion réinitialisée par le pair";
  if (ec == asio::error::connection_refused) return "connexion refusée";
  if (ec == asio::error::operation_aborted) return "connexion fermée";
  if (ec == asio::error::broken_pipe) return "connexion rompue";
  return ec.message();
}

Transport::Transport() : sock_(io_) {}

Transport::~Transport() {
  close();
  io_.restart();
  io_.poll();  // let aborted handlers finish before the state they use goes away
}

bool Transport::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  if (io_.stopped()) io_.restart();
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (io_.run_one_until(deadline) == 0 && io_.stopped()) {
      if (done()) break;
      // Nothing left to run: nothing could ever complete.
      io_.restart();
      if (io_.poll_one() == 0) return done();
    }
  }
  return true;
}

void Transport::close() {
  boost::system::error_code ec;
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

void Transport::closeAsync() {
  asio::post(io_, [this] { close(); });
}

Status Transport::finishWrite(const boost::system::error_code& ec, bool timedOut) {
  if (timedOut) {
    close();
    io_.restart();
    io_.poll();
    return Error("délai d'écriture dépassé");
  }
  if (ec) return Error(errText(ec));
  return okStatus();
}

Status Transport::connect(const std::string& host, const std::string& port,
                          Clock::time_point deadline) {
  tcp::resolver resolver(io_);
  struct State {
    bool resolved = false, connected = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  auto st = std::make_shared<State>();
  resolver.async_resolve(host, port,
                         [st](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                           st->ec = ec;
                           st->results = std::move(r);
                           st->resolved = true;
                         });
  if (!runUntil([&] { return st->resolved; }, deadline)) {
    resolver.cancel();
    io_.restart();
    io_.run_for(std::chrono::seconds(2));  // the resolver thread answers the cancel
    return errorf("résolution de {} : délai dépassé", host);
  }
  if (st->ec) return errorf("résolution de {} : {}", host, errText(st->ec));
  asio::async_connect(socket(), st->results,
                      [st](const boost::system::error_code& ec, const tcp::endpoint&) {
                        st->ec = ec;
                        st->connected = true;
                      });
  if (!runUntil([&] { return st->connected; }, deadline)) {
    close();
    io_.restart();
    io_.poll();
    return errorf("connexion à {}:{} : délai dépassé", host, port);
  }
  if (st->ec) return errorf("connexion à {}:{} : {}", host, port, errText(st->ec));
  boost::system::error_code ec;
  socket().set_option(tcp::no_delay(true), ec);
  return okStatus();
}

Status Transport::startTls(const std::string& serverName, const std::string& caFile,
                           Clock::time_point deadline) {
  auto stream = platform::makeTlsStream(io_, {.serverName = serverName, .caFile = caFile});
  if (!stream) return stream.error();
  (*stream)->socket() = std::move(sock_);
  tls_ = std::move(*stream);
  struct State {
    bool done = false;
    boost::system::error_code ec;
  };
  auto st = std::make_shared<State>();
  tls_->asyncHandshake([st](const boost::system::error_code& e) {
    st->ec = e;
    st->done = true;
  });
  if (!runUntil([&] { return st->done; }, deadline)) {
    close();
    io_.restart();
    io_.poll();
    return Error("poignée de main TLS : délai dépassé");
  }
  if (st->ec) {
    std::string why = tls_->failureText();
    return Error("poignée de main TLS : " + (why.empty() ? errText(st->ec) : why));
  }
  return okStatus();
}

Result<std::size_t> Transport::readSome(void* data, std::size_t size, Clock::time_point deadline) {
  struct State {
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;
  };
  auto st = std::make_shared<State>();
  asyncReadSome(data, size, [st](const boost::system::error_code& ec, std::size_t n) {
    st->ec = ec;
    st->n = n;
    st->done = true;
  });
  if (!runUntil([&] { return st->done; }, deadline)) {
    close();
    io_.restart();
    io_.poll();
    return Error("délai de lecture dépassé");
  }
  if (st->ec) {
    peerClosed_ = st->ec == asio::error::eof;
    return Error(errText(st->ec));
  }
  return st->n;
}

void Transport::asyncReadSome(void* data, std::size_t size, ReadHandler h) {
  if (tls_)
    tls_->asyncReadSome(asio::buffer(data, size), std::move(h));
  else
    sock_.async_read_some(asio::buffer(data, size), std::move(h));
}

}  // namespace brivo::rtmp

#pragma once
// A socket (plain TCP or TLS) with its own io_context, driven by the calling
// thread: each operation runs the context until it completes or its deadline
// passes. Used by one thread at a time; post() and closeAsync() may be called
// from any thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/tls.h"

namespace brivo::rtmp {

using Clock = std::chrono::steady_clock;

class Transport {
 public:
  Transport();
  ~Transport();

  boost::asio::io_context& io() { return io_; }
  boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->socket() : sock_; }
  bool tls() const { return tls_ != nullptr; }

  // Resolves and connects to host:port before the deadline.
  Status connect(const std::string& host, const std::string& port, Clock::time_point deadline);
  // TLS client handshake verifying the certificate chain (caFile, or the
  // system store when empty) and the host name; sends SNI.
  Status startTls(const std::string& serverName, const std::string& caFile,
                  Clock::time_point deadline);

  // Reads at least one byte. Error on deadline, close or end of stream.
  Result<std::size_t> readSome(void* data, std::size_t size, Clock::time_point deadline);

  // Writes every buffer of `buffers` (any Asio const buffer sequence).
  template <typename Buffers>
  Status writeAll(const Buffers& buffers, Clock::time_point deadline);

  // Background read (client): `h` is called from inside run loops with
  // each piece received, or with an error.
  using ReadHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
  void asyncReadSome(void* data, std::size_t size, ReadHandler h);

  // Runs handlers until done() is true. False on the deadline.
  bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);

  void close();       // this thread
  void closeAsync();  // any thread: the close happens inside the next run
  bool isOpen() { return socket().is_open(); }
  // True when the last readSome failed because the peer closed cleanly.
  bool peerClosed() const { return peerClosed_; }

 private:
  Status finishWrite(const boost::system::error_code& ec, bool timedOut);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;  // plain TCP; handed to tls_ by startTls
  std::unique_ptr<platform::TlsStream> tls_;
  bool peerClosed_ = false;
};

std::string errText(const boost::system::error_code& ec);

template <typename Buffers>
Status Transport::writeAll(const Buffers& buffers, Clock::time_point deadline) {
  struct State {
    bool done = false;
    boost::system::error_code ec;
  };
  auto st = std::make_shared<State>();
  auto handler = [st](const boost::system::error_code& ec, std::size_t) {
    st->ec = ec;
    st->done = true;
  };
  if (tls_)
    boost::asio::async_write(*tls_, buffers, handler);
  else
    boost::asio::async_write(sock_, buffers, handler);
  bool ok = runUntil([&] { return st->done; }, deadline);
  return finishWrite(st->ec, !ok);
}

}  // namespace brivo::rtmp

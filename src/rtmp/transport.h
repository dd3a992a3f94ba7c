#pragma once
// A socket (plain TCP or TLS) with its own io_context, driven by the calling
// thread: each operation runs the context until it completes or its deadline
// passes. Used by one thread at a time; closeAsync() may be called from any
// thread.
//
// Cost per operation, media flowing: a read is a receive, and a wait for the
// socket when nothing was there (on a plain socket, where the system has a
// poll, that wait is one system call made by the thread itself, with the
// deadline as its timeout: no context is run); a plain write that the socket
// takes whole is one send, without running the context. Otherwise deadlines
// share one timer per transport, set again only when a deadline comes earlier
// than the one it waits for or when it fires (an idle deadline pushed back on
// every read costs nothing until it passes).
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/tls.h"

namespace brivo::rtmp {

using Clock = std::chrono::steady_clock;

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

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

  // Writes every byte of `buffers` before the deadline.
  Status writeAll(std::span<const boost::asio::const_buffer> buffers, Clock::time_point deadline);
  Status writeAll(const boost::asio::const_buffer& buffer, Clock::time_point deadline) {
    return writeAll(std::span<const boost::asio::const_buffer>(&buffer, 1), deadline);
  }
  // Starts writing `buffers` without waiting (their bytes must stay valid
  // until the write ends; the list itself is copied): true when the write is
  // over (the socket took it all, or it failed: finishWrite() tells), false
  // when the rest goes out in the background, as the context runs.
  bool startWrite(std::span<const boost::asio::const_buffer> buffers);
  // A write started by startWrite() is not over yet.
  bool writing() const { return writing_; }
  // Waits for the write started by startWrite() until the deadline and
  // reports how it ended. Ok when no write was started.
  Status finishWrite(Clock::time_point deadline);

  // Background read (client): `h` is called from inside run loops with
  // each piece received, or with an error.
  using ReadHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
  void asyncReadSome(void* data, std::size_t size, ReadHandler h);

  // Runs handlers until done() is true. False on the deadline.
  bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);
  // Runs the handlers that are ready, without waiting.
  void poll();

  void close();  // this thread
  // Any thread: a wait in readSome ends at once; otherwise the close happens
  // inside the next run.
  void closeAsync();
  bool isOpen() { return socket().is_open(); }
  // Asks the system not to report the socket readable before `bytes` have
  // come (end of stream and errors still are): a wait that readSome() does
  // after emptying the socket then ends once, not for each piece. Plain
  // sockets only; where the system has no such setting it does nothing.
  // Applied when it changes.
  void setReadLowWater(std::size_t bytes);

  // True when the last readSome failed because the peer closed or reset the
  // connection.
  bool peerClosed() const { return peerClosed_; }

 private:
  // Sets the deadline of the wait to come, arming the timer if it would
  // fire later than that.
  void watch(Clock::time_point deadline);
  void onWatch(const boost::system::error_code& ec, std::uint64_t gen);
  // After a timeout: the socket is closed and the aborted handlers run.
  void abandon();
  void onRead(const boost::system::error_code& ec, std::size_t n);
  Result<std::size_t> waitThenRead(void* data, std::size_t size, Clock::time_point deadline);
  Result<std::size_t> readResult();
  bool plainNonBlocking();
  Status writeResult();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;  // plain TCP; handed to tls_ by startTls
  std::unique_ptr<platform::TlsStream> tls_;
  bool peerClosed_ = false;
  bool nonBlocking_ = false;    // sock_ in non-blocking mode (plain writes)
  std::size_t lowWater_ = 1;    // the socket's, as last set
  bool lowWaterFixed_ = false;  // the system refused to change it

  // The one deadline timer.
  boost::asio::steady_timer watch_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_{};
  std::uint64_t watchGen_ = 0;  // the wait in force; older ones are ignored
  bool armed_ = false;
  bool waiting_ = false;
  bool timedOut_ = false;

  // The operation in progress (its handler writes here: nothing is
  // allocated per operation).
  bool readDone_ = false;
  bool readDrained_ = false;  // the last read took less than it asked: the socket was empty
  std::size_t readSize_ = 0;
  std::size_t readN_ = 0;
  boost::system::error_code readEc_;
  bool writing_ = false;
  boost::system::error_code writeEc_;
  std::vector<boost::asio::const_buffer> wbufs_;  // what is left to write

  // A wait in waitThenRead, for closeAsync() on another thread.
  std::mutex waitMu_;  // guards the two fields below
  std::optional<boost::asio::ip::tcp::socket::native_handle_type> waitingOn_;
  bool closing_ = false;  // closeAsync() was called
};

std::string errText(const boost::system::error_code& ec);

}  // namespace brivo::rtmp

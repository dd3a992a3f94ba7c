#include "rtmp/transport.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <limits>

#include "platform/listen.h"
#include "platform/socket_wait.h"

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

namespace {

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Drops the first `n` bytes of `bufs`.
void consume(std::span<asio::const_buffer>& bufs, std::size_t n) {
  while (n > 0 && !bufs.empty()) {
    if (bufs.front().size() <= n) {
      n -= bufs.front().size();
      bufs = bufs.subspan(1);
    } else {
      bufs.front() += n;
      n = 0;
    }
  }
  while (!bufs.empty() && bufs.front().size() == 0) bufs = bufs.subspan(1);
}

}  // namespace

Transport::Transport() : sock_(io_), watch_(io_) {}

Transport::~Transport() {
  close();
  watch_.cancel();
  io_.restart();
  io_.poll();  // let aborted handlers finish before the state they use goes away
}

void Transport::watch(Clock::time_point deadline) {
  deadline_ = deadline;
  timedOut_ = false;
  if (armed_ && armedAt_ <= deadline) return;  // fires first and looks again
  ++watchGen_;
  watch_.expires_at(deadline);
  armedAt_ = deadline;
  armed_ = true;
  watch_.async_wait(
      [this, gen = watchGen_](const boost::system::error_code& ec) { onWatch(ec, gen); });
}

void Transport::onWatch(const boost::system::error_code& ec, std::uint64_t gen) {
  if (gen != watchGen_) return;  // a wait replaced by a nearer deadline
  armed_ = false;
  if (ec || !waiting_) return;  // cancelled, or between operations: the next one arms it
  if (Clock::now() >= deadline_) {
    timedOut_ = true;
    return;
  }
  watch(deadline_);  // the deadline moved later since
}

bool Transport::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  if (done()) return true;
  if (io_.stopped()) io_.restart();
  watch(deadline);
  waiting_ = true;
  while (!done() && !timedOut_) {
    if (io_.run_one() == 0) {
      // Nothing left to run (cannot happen while the timer waits).
      io_.restart();
      break;
    }
  }
  waiting_ = false;
  return done();
}

void Transport::poll() {
  if (io_.stopped()) io_.restart();
  io_.poll();
}

void Transport::abandon() {
  close();
  io_.restart();
  io_.poll();
}

void Transport::close() {
  boost::system::error_code ec;
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

void Transport::closeAsync() {
  {
    std::lock_guard lk(waitMu_);
    closing_ = true;
    // A wait in readSome runs no handlers: it is ended here.
    if (waitingOn_) platform::shutdownSocket(*waitingOn_);
  }
  asio::post(io_, [this] { close(); });
}

bool Transport::plainNonBlocking() {
  if (tls_) return false;
  if (!nonBlocking_) {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    nonBlocking_ = !ec;
  }
  return nonBlocking_;
}

Status Transport::writeResult() {
  if (writeEc_) return Error(errText(writeEc_));
  return okStatus();
}

bool Transport::startWrite(std::span<const asio::const_buffer> buffers) {
  writeEc_ = {};
  writing_ = false;
  auto onWritten = [this](const boost::system::error_code& ec, std::size_t) {
    writeEc_ = ec;
    writing_ = false;
  };
  if (plainNonBlocking()) {
    // What the socket takes at once goes out without running the context.
    boost::system::error_code ec;
    std::size_t n = sock_.write_some(buffers, ec);
    if (ec && !wouldBlock(ec)) {
      writeEc_ = ec;
      return true;
    }
    if (!ec && n == asio::buffer_size(buffers)) return true;
    // The list is the caller's: what is left is kept in our own copy.
    wbufs_.assign(buffers.begin(), buffers.end());
    std::span<asio::const_buffer> left(wbufs_);
    for (;;) {
      consume(left, n);
      if (left.empty()) return true;
      if (ec) break;  // full: the rest waits for room
      n = sock_.write_some(left, ec);
      if (ec && !wouldBlock(ec)) {
        writeEc_ = ec;
        return true;
      }
    }
    writing_ = true;
    asio::async_write(sock_, left, onWritten);
    return false;
  }
  wbufs_.assign(buffers.begin(), buffers.end());
  writing_ = true;
  if (tls_) {
    asio::async_write(*tls_, std::span<const asio::const_buffer>(wbufs_), onWritten);
  } else {
    asio::async_write(sock_, std::span<const asio::const_buffer>(wbufs_), onWritten);
  }
  poll();  // records go out as far as the socket takes them
  return !writing_;
}

Status Transport::finishWrite(Clock::time_point deadline) {
  if (!writing_) return writeResult();
  if (!runUntil([this] { return !writing_; }, deadline)) {
    abandon();
    return Error("délai d'écriture dépassé");
  }
  return writeResult();
}

Status Transport::writeAll(std::span<const asio::const_buffer> buffers,
                           Clock::time_point deadline) {
  if (startWrite(buffers)) return writeResult();
  return finishWrite(deadline);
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
  platform::keepFromChildren(socket());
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
  // Asio tries the read at once and waits for the socket only when nothing
  // is there.
  readDone_ = false;
  readSize_ = size;
#if !defined(BOOST_ASIO_HAS_IOCP)
  // The last read emptied the socket: a receive now would only answer
  // "nothing yet", so wait for data first.
  if (readDrained_ && plainNonBlocking()) return waitThenRead(data, size, deadline);
#endif
  asyncReadSome(data, size,
                [this](const boost::system::error_code& ec, std::size_t n) { onRead(ec, n); });
  if (!runUntil([this] { return readDone_; }, deadline)) {
    abandon();
    return Error("délai de lecture dépassé");
  }
  return readResult();
}

Result<std::size_t> Transport::readResult() {
  if (readEc_) {
    // A peer that closes with our last answers unread resets the
    // connection: it left all the same.
    peerClosed_ = readEc_ == asio::error::eof || readEc_ == asio::error::connection_reset;
    return Error(errText(readEc_));
  }
  return readN_;
}

// The thread sleeps in the system until the socket is worth reading, then
// reads: no event loop to run, no Asio timer to set (the wait itself times
// out at the deadline), nothing to register. A stream read this way costs a
// wait and a receive per read.
Result<std::size_t> Transport::waitThenRead(void* data, std::size_t size,
                                            Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      abandon();
      return Error("délai de lecture dépassé");
    }
    {
      std::lock_guard lk(waitMu_);
      if (closing_) break;
      waitingOn_ = sock_.native_handle();
    }
    boost::system::error_code ec;
    // Rounded up, so that the wait does not end just short of the deadline.
    const auto waited = platform::waitReadable(
        sock_, std::chrono::ceil<std::chrono::milliseconds>(deadline - now), ec);
    bool closing = false;
    {
      std::lock_guard lk(waitMu_);
      waitingOn_.reset();
      closing = closing_;
    }
    if (closing) break;
    if (waited == platform::SocketWait::timedOut) continue;  // the deadline is looked at above
    if (waited == platform::SocketWait::failed) {
      onRead(ec, 0);
      return readResult();
    }
    boost::system::error_code rec;
    const std::size_t n = sock_.read_some(asio::buffer(data, size), rec);
    if (wouldBlock(rec)) continue;  // woken for nothing
    onRead(rec, n);
    return readResult();
  }
  // closeAsync() from another thread: the read ends as a close would end it.
  close();
  onRead(asio::error::operation_aborted, 0);
  return readResult();
}

void Transport::setReadLowWater(std::size_t bytes) {
  bytes = std::clamp<std::size_t>(bytes, 1, std::numeric_limits<int>::max());
  if (bytes == lowWater_ || lowWaterFixed_ || tls_) return;
  boost::system::error_code ec;
  sock_.set_option(asio::socket_base::receive_low_watermark(static_cast<int>(bytes)), ec);
  if (ec)
    lowWaterFixed_ = true;
  else
    lowWater_ = bytes;
}

void Transport::onRead(const boost::system::error_code& ec, std::size_t n) {
  readEc_ = ec;
  readN_ = n;
  readDone_ = true;
  readDrained_ = !ec && n < readSize_;
}

void Transport::asyncReadSome(void* data, std::size_t size, ReadHandler h) {
  if (tls_)
    tls_->asyncReadSome(asio::buffer(data, size), std::move(h));
  else
    sock_.async_read_some(asio::buffer(data, size), std::move(h));
}

}  // namespace brivo::rtmp

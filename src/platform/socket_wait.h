#pragma once
// Waiting on one socket from the thread that owns it, without an event
// loop: one system call per wait and nothing registered between waits.
// A connection thread that reads a stream uses it to sleep until its next
// read is worth making; the socket's low-water mark (see
// Transport::setReadLowWater) is honoured where the system has one.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace brivo::platform {

enum class SocketWait {
  ready,     // worth a read: data, end of stream or an error (the read tells which)
  timedOut,  // nothing within the time given
  failed,    // the wait itself failed (ec tells why)
};

// Waits until `socket` can be read or `timeout` passes (0: looks and returns).
// An interrupted wait reports ready: the read that follows finds nothing and
// the caller waits again.
SocketWait waitReadable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout,
                        boost::system::error_code& ec);

// Shuts both directions of the socket with this handle, so that a wait or a
// read in progress on another thread ends at once. Any thread; the caller
// makes sure the handle stays open meanwhile.
void shutdownSocket(boost::asio::ip::tcp::socket::native_handle_type handle);

// How many bytes the system holds for the socket with this handle that no
// read has taken yet; 0 on any failure. Any thread.
std::size_t bytesWaiting(boost::asio::ip::tcp::socket::native_handle_type handle);

}  // namespace brivo::platform

/*
 * Reads the keep-alive options back from a connected loopback socket to check what setTcpKeepAlive
 * set, then expects an error for an unopened one.
 */
#include "platform/keepalive.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace brivo::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(TcpKeepAlive, ProbesAreOnWithTheGivenTimes) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  // The kernel finishes the handshake through the listen backlog, so this blocking call returns
  // before accept() runs on the same thread.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  asio::socket_base::keep_alive on;
  client.get_option(on);
  ASSERT_FALSE(on.value());  // off until asked

  boost::system::error_code ec;
  setTcpKeepAlive(client, {std::chrono::seconds(45), std::chrono::seconds(7), 4}, ec);
  ASSERT_FALSE(ec) << ec.message();
  client.get_option(on);
  EXPECT_TRUE(on.value());
#ifndef _WIN32
  auto get = [&](int name) {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(client.native_handle(), IPPROTO_TCP, name, &v, &len), 0);
    return v;
  };
  // Idle and interval are in seconds; three different values would show up any swapped fields.
  EXPECT_EQ(get(TCP_KEEPIDLE), 45);
  EXPECT_EQ(get(TCP_KEEPINTVL), 7);
  EXPECT_EQ(get(TCP_KEEPCNT), 4);
#endif

  // A socket that is not open reports the failure.
  tcp::socket closed(io);
  // ec was clear after the first call, so an error now comes from this one.
  setTcpKeepAlive(closed, {}, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace brivo::platform

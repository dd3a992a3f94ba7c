/*
 * Turns on TCP keepalive for one socket, then sets its idle time, probe interval and probe count,
 * stopping at the first failure and leaving it in ec.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/keepalive.h"

namespace brivo::platform {

void setTcpKeepAlive(boost::asio::ip::tcp::socket& socket, const KeepAlive& k,
                     boost::system::error_code& ec) {
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (ec) return;
  const int fd = socket.native_handle();
  const int values[][2] = {{TCP_KEEPIDLE, static_cast<int>(k.idle.count())},
                           {TCP_KEEPINTVL, static_cast<int>(k.interval.count())},
                           {TCP_KEEPCNT, k.probes}};
  for (const auto& [name, value] : values) {
    // Linux refuses values below 1 with EINVAL, so an idle time of 0 goes out as 1.
    const int v = value < 1 ? 1 : value;
    if (::setsockopt(fd, IPPROTO_TCP, name, &v, sizeof v) != 0) {
      ec.assign(errno, boost::system::system_category());
      return;
    }
  }
}

}  // namespace brivo::platform

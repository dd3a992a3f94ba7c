#include <winsock2.h>
// winsock2 first
#include <mstcpip.h>

#include "platform/keepalive.h"

namespace brivo::platform {

void setTcpKeepAlive(boost::asio::ip::tcp::socket& socket, const KeepAlive& k,
                     boost::system::error_code& ec) {
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (ec) return;
  // Idle time and probe interval in milliseconds; the probe count is the
  // system's.
  tcp_keepalive v{};
  v.onoff = 1;
  v.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(k.idle).count());
  v.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(k.interval).count());
  DWORD got = 0;
  if (WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &v, sizeof v, nullptr, 0, &got, nullptr,
               nullptr) != 0)
    ec.assign(WSAGetLastError(), boost::system::system_category());
}

}  // namespace brivo::platform

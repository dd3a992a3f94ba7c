#include <winsock2.h>

#include <algorithm>
#include <climits>

#include "platform/socket_wait.h"

namespace brivo::platform {

SocketWait waitReadable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout,
                        boost::system::error_code& ec) {
  ec.clear();
  WSAPOLLFD pfd{};
  pfd.fd = socket.native_handle();
  pfd.events = POLLRDNORM;
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
  const int r = ::WSAPoll(&pfd, 1, static_cast<INT>(ms));
  if (r > 0) return SocketWait::ready;
  if (r == 0) return SocketWait::timedOut;
  ec.assign(::WSAGetLastError(), boost::asio::error::get_system_category());
  return SocketWait::failed;
}

void shutdownSocket(boost::asio::ip::tcp::socket::native_handle_type handle) {
  ::shutdown(handle, SD_BOTH);
}

std::size_t bytesWaiting(boost::asio::ip::tcp::socket::native_handle_type handle) {
  u_long n = 0;
  if (::ioctlsocket(handle, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace brivo::platform

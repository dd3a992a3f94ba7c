#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/socket_wait.h"

namespace brivo::platform {

SocketWait waitReadable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout,
                        boost::system::error_code& ec) {
  ec.clear();
  // poll() asks TCP whether the socket is readable with its low-water mark
  // in mind, as epoll does.
  pollfd pfd{socket.native_handle(), POLLIN, 0};
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
  const int r = ::poll(&pfd, 1, static_cast<int>(ms));
  if (r > 0) return SocketWait::ready;
  if (r == 0) return SocketWait::timedOut;
  if (errno == EINTR) return SocketWait::ready;
  ec.assign(errno, boost::system::system_category());
  return SocketWait::failed;
}

void shutdownSocket(boost::asio::ip::tcp::socket::native_handle_type handle) {
  ::shutdown(handle, SHUT_RDWR);
}

std::size_t bytesWaiting(boost::asio::ip::tcp::socket::native_handle_type handle) {
  int n = 0;
  if (::ioctl(handle, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace brivo::platform

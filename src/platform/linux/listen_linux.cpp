#include <fcntl.h>

#include "platform/listen.h"

namespace brivo::platform {

void setListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Never handed to a child: a program started meanwhile (a web view's
  // process, say) would otherwise hold the port after Brivo has quit.
  const int fd = acceptor.native_handle();
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void keepFromChildren(boost::asio::ip::tcp::socket& socket) {
  // Sockets come from accept() and socket() without SOCK_CLOEXEC under asio.
  if (!socket.is_open()) return;
  const int fd = socket.native_handle();
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace brivo::platform

#include <winsock2.h>

#include "platform/listen.h"

namespace brivo::platform {

void setListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Never handed to a child process.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(acceptor.native_handle())),
                         HANDLE_FLAG_INHERIT, 0);
  BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
    ec.assign(::WSAGetLastError(), boost::asio::error::get_system_category());
  else
    ec.clear();
}

void keepFromChildren(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())),
                         HANDLE_FLAG_INHERIT, 0);
}

}  // namespace brivo::platform

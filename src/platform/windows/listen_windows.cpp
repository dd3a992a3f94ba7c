#include <winsock2.h>

#include "platform/listen.h"

namespace brivo::platform {

void setListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
    ec.assign(::WSAGetLastError(), boost::asio::error::get_system_category());
  else
    ec.clear();
}

}  // namespace brivo::platform

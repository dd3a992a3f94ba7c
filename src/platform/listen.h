#pragma once
// Options every listening socket of Brivo takes between open and bind.
// Linux: SO_REUSEADDR, so a restart is not refused while old connections sit
// in TIME_WAIT (never SO_REUSEPORT: a second instance must get "address in
// use"). Windows: SO_EXCLUSIVEADDRUSE, since there SO_REUSEADDR would let
// another program bind the same port over Brivo's. On both, the socket is
// kept from the programs Brivo or its libraries start.
#include <boost/asio/ip/tcp.hpp>

namespace brivo::platform {

void setListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// A connection Brivo accepted or opened, kept from the programs Brivo or its
// libraries start (close-on-exec; not inheritable on Windows).
void keepFromChildren(boost::asio::ip::tcp::socket& socket);

}  // namespace brivo::platform

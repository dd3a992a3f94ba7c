#pragma once
// TCP keep-alive on a connected socket: the system probes a connection that
// has carried nothing for `idle`, then every `interval`, and ends it (the
// next read or write fails) once `probes` probes in a row go unanswered. A
// peer that vanished without closing (network change, NAT timeout) is then
// noticed even while Brivo itself has nothing to send.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace brivo::platform {

struct KeepAlive {
  std::chrono::seconds idle{60};
  std::chrono::seconds interval{10};
  int probes = 3;  // Windows takes its own count (10) and ignores this one
};

void setTcpKeepAlive(boost::asio::ip::tcp::socket& socket, const KeepAlive& k,
                     boost::system::error_code& ec);

}  // namespace brivo::platform

#pragma once
// One HTTP/1.1 exchange with a loopback server, on Beast: for the tests that
// run on both systems (cpp-httplib exists only in the Linux build).
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brivo::test {

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // First value of a field, name without case; "" when absent.
  std::string header(const std::string& name) const;
};

// nullopt when the connection fails or no whole answer comes within `limit`.
std::optional<HttpAnswer> httpRequest(
    int port, const std::string& method, const std::string& target, const std::string& body = "",
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace brivo::test

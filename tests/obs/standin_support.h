#pragma once
// A loopback stand-in for OBS's WebSocket server (protocol 5), for what real
// OBS cannot be made to do on purpose: refuse a password on demand, answer
// late or never, hold a dial open without completing it.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivo::test {

using json = nlohmann::json;

struct StandInReply {
  bool ok = true;
  std::string comment;                    // when !ok
  json data = json::object();             // responseData when ok
  bool never = false;                     // no answer at all
  std::optional<std::string> lateAnswer;  // answered only on releaseLate()
  // An event (op 5) sent right after the answer: its type and eventData.
  std::optional<std::pair<std::string, json>> event;
};

struct StandInOptions {
  std::string password;  // empty: the Hello asks for no authentication
  std::string salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
  std::string challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
  // The answer to a request, by type.
  std::function<StandInReply(const std::string& type)> answer = [](const std::string&) {
    return StandInReply{};
  };
  bool holdHandshake = false;  // a dial stays open until releaseHandshake()
};

class ObsStandIn {
 public:
  explicit ObsStandIn(StandInOptions o);
  ~ObsStandIn();
  int port() const { return port_; }

  std::vector<json> received();  // every message from Brivo, in order
  int accepted();                // TCP connections taken
  int cleanCloses();             // connections that Brivo ended with a close frame
  int ended();                   // connections over, however they ended
  int open();                    // connections with a WebSocket still up
  void releaseHandshake();
  void releaseLate();  // sends the answers kept back
  // Sends an event (op 5) on every open connection.
  void sendEvent(const std::string& type, const json& data);

 private:
  void serve(boost::asio::ip::tcp::socket s);

  StandInOptions o_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> received_;
  std::vector<std::thread> conns_;
  std::map<int, std::function<void()>> closers_;             // by connection
  std::map<int, std::function<void(const json&)>> senders_;  // by identified connection
  int nextId_ = 0;
  std::vector<std::function<void()>> late_;
  int accepted_ = 0, clean_ = 0, ended_ = 0, open_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace brivo::test

#pragma once
// Brivo's side of the OBS WebSocket protocol (version 5): one connection at a
// time, made on request from the admin page, identified with the password
// when OBS asks for one, and requests matched to their answers by id.
//
// Threads: connect() runs on a task of its own and returns after the dial;
// each connection then reads on a task of the group, which also does every
// write of that connection (writes are posted to it, so they never overlap).
// The client lock guards the fields below; it is never held while waiting
// for OBS or while calling onChange.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "common/task_group.h"

namespace brivo::obs {

using json = nlohmann::json;

// The Identify answer to a Hello's challenge: Base64(SHA-256(secret +
// challenge)) with secret = Base64(SHA-256(password + salt)).
std::string authResponse(const std::string& password, const std::string& salt,
                         const std::string& challenge);

struct ObsStatus {
  bool connected = false;  // identified on the current connection
  bool replayActive = false;
  std::string error;
};

struct ObsClientOptions {
  std::chrono::milliseconds requestTimeout{5000};
  // Longest dial (TCP connect and WebSocket handshake).
  std::chrono::milliseconds dialTimeout{5000};
};

class ObsClient {
 public:
  // `onChange` is called (without any lock of the client held) whenever the
  // status changed.
  ObsClient(TaskGroup& tasks, LoggerPtr log, std::function<void()> onChange,
            ObsClientOptions opts = {});
  ~ObsClient();  // closes the current connection
  ObsClient(const ObsClient&) = delete;
  ObsClient& operator=(const ObsClient&) = delete;

  // Closes the current connection and dials ws://host:port (127.0.0.1 and
  // 4455 when empty or 0). Returns once the dial has ended. A dial that ends
  // after a newer connect() began is closed, never installed.
  void connect(std::string host, int port, std::string password);
  // One request; its responseData, or OBS's comment ("requête refusée" when
  // it gave none), "OBS non connecté" or "timeout OBS".
  Result<json> request(const std::string& type);
  ObsStatus status() const;

  // OBS's events of the Outputs category (the replay buffer's saves among
  // them) are numbered as they arrive, on any connection. The number of the
  // last one so far.
  std::uint64_t eventSerial() const;
  // Waits until an event of `type` numbered above `after` has arrived: its
  // eventData; none after `timeout`.
  std::optional<json> waitEvent(const std::string& type, std::uint64_t after,
                                std::chrono::milliseconds timeout);
  // Closes the current connection (no status change is reported).
  void close();

 private:
  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;
  struct Waiter {
    std::optional<Result<json>> result;
  };

  void startReader(const ConnPtr& c);
  void onMessage(const ConnPtr& c, const std::string& text);
  void onClosed(const ConnPtr& c);
  void send(const ConnPtr& c, std::string text);
  void changed();

  TaskGroup& tasks_;
  const LoggerPtr log_;
  const std::function<void()> onChange_;
  const ObsClientOptions opts_;

  mutable std::mutex mu_;             // guards every field below
  std::condition_variable answered_;  // a response or an event arrived
  ConnPtr conn_;
  bool identified_ = false;
  bool replayActive_ = false;
  std::string errMsg_;
  std::uint64_t reqId_ = 0;
  std::uint64_t dialSerial_ = 0;  // numbers the connect() calls
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
  std::uint64_t eventSerial_ = 0;
  // The last event of each type: its number and eventData.
  std::map<std::string, std::pair<std::uint64_t, json>> events_;
  std::condition_variable readersDone_;
  int readers_ = 0;  // reader tasks still running
};

}  // namespace brivo::obs

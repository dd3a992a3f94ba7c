#pragma once
// An RTMP server on a loopback port for tests, with handlers that record
// every callback.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "rtmp/rtmp.h"

namespace brivo::test {

struct RecordedMessage {
  std::uint8_t type = 0;  // 8 audio, 9 video, 18 @setDataFrame
  std::uint32_t timestamp = 0;
  SharedBytes payload;
};

// What every handler of a server saw, in order.
struct Recording {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string>
      events;  // "connect:<app>", "publish:<name>", "play:<name>", "close:<reason>"...
  std::vector<RecordedMessage> media;
  // media.size() at the end of each read that handed media over.
  std::vector<std::size_t> mediaAtReadEnd;
  std::size_t reads = 0;  // reads handed to the session
  int closed = 0;

  // Waits until pred() holds (under the lock); false after the timeout.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  bool hasEvent(const std::string& prefix);
};

// Handler hooks to make a callback fail or block.
struct HandlerHooks {
  std::function<Status(const rtmp::ConnectRequest&)> onConnect;
  std::function<Status(const std::string&)> onPublish;
  std::function<void()> onVideo;             // called before recording (may block)
  std::string streamName;                    // when set, the only name allowed
  std::chrono::milliseconds inputPacing{0};  // what the handler answers
};

// A handler that records into `rec` and applies `hooks`.
std::unique_ptr<rtmp::SessionHandler> makeRecordingHandler(std::shared_ptr<Recording> rec,
                                                           HandlerHooks hooks = {});

class TestServer {
 public:
  explicit TestServer(HandlerHooks hooks = {}, rtmp::ServerOptions opt = {});
  ~TestServer();
  int port() const { return port_; }
  std::string url(const std::string& stream) const;
  std::shared_ptr<Recording> rec() const { return rec_; }
  std::shared_ptr<MemoryLogger> log() const { return log_; }
  Status serveResult() const { return serveStatus_; }

 private:
  boost::asio::io_context io_;  // owns the listening socket until serve() takes it
  std::shared_ptr<Recording> rec_;
  std::shared_ptr<MemoryLogger> log_;
  std::unique_ptr<rtmp::Server> server_;
  std::thread thread_;
  Status serveStatus_;
  std::atomic<bool> serveEnded_{false};
  int port_ = 0;
};

}  // namespace brivo::test

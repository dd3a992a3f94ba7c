#pragma once
// Raw loopback HTTP for the HUD tests: one-shot requests written byte for
// byte, and an event-stream reader that collects whole frames.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivo::test {

// Connects to 127.0.0.1:port; -1 on failure. `rcvbuf` > 0 shrinks the
// receive buffer before connecting.
int connectLoopback(int port, int rcvbuf = 0);
// Sends `request` as is and reads until the server closes (or `timeout`).
std::string rawRequest(int port, const std::string& request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Status code of a raw answer ("HTTP/1.1 403 ..." gives 403), 0 when none.
int statusOf(const std::string& answer);

// Reads /events in a thread of its own and keeps each "data: ..." payload.
class SseReader {
 public:
  // `rcvbuf` > 0 shrinks the socket's receive buffer; a `paused` reader
  // sends its request but reads nothing until resume().
  explicit SseReader(int port, const std::string& extraHeaders = "", int rcvbuf = 0,
                     bool paused = false);
  void resume();
  ~SseReader();
  bool connected() const { return fd_ >= 0; }
  // Waits until at least n frames arrived; false on timeout.
  bool waitFrames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<std::string> frames();
  std::string headers();
  void close();

 private:
  void run();
  int fd_ = -1;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string headers_;
  std::vector<std::string> frames_;
  bool done_ = false;
};

}  // namespace brivo::test

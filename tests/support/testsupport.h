#pragma once
// Helpers shared by the tests: temporary folders, free ports, child processes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivo::test {

std::filesystem::path sourceDir();
std::filesystem::path fixturesDir();

// A fresh folder removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The path as the build machine's own programs (ffmpeg, openssl, nginx) see
// it: unchanged on Linux; under Wine, Z:\tmp\x becomes /tmp/x.
std::string hostPath(const std::filesystem::path& p);

// A loopback TCP port that was free a moment ago.
int freePort();
// True once something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout);

class Child;

// The ports of a Brivo started on ports of the system's choosing: its
// environment holds anyPortEnv(file) and its config.json a listenAddr of
// ":0". The program writes `file` (whole, by a rename) once every server
// accepts connections.
struct ProgramPorts {
  int control = 0;
  int hud = 0;  // 0: no HUD server
  int rtmp = 0;
};
// BRIVO_CONTROL_PORT=0, BRIVO_HUD_PORT=0, BRIVO_RTMP_PORT=0 and BRIVO_PORTS_FILE=file.
std::vector<std::string> anyPortEnv(const std::filesystem::path& portsFile);
// The ports once `portsFile` is there; nothing after `limit`, or as soon as
// `child` (when given) has exited.
std::optional<ProgramPorts> waitForPorts(const std::filesystem::path& portsFile,
                                         std::chrono::milliseconds limit, Child* child = nullptr);

// A child process killed (its whole group) on destruction. On Windows the
// tests run under Wine and their peers are the build machine's programs:
// those are started by tests/support/host_launcher.py (see scripts/wine-run),
// with path arguments under Z:\ passed as host paths.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& argv, const std::filesystem::path& logFile = {},
                 const std::vector<std::string>& extraEnv = {});
  ~Child();
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  int pid() const { return pid_; }
  bool running();
  // True while this very process holds a listening TCP socket on
  // 127.0.0.1:port, read from the system's socket table: for programs that
  // cannot be told to take port 0 (nginx, openssl s_server), something else
  // accepting on the port they were given is not them.
  bool listensOn(int port);
  // Waits for the exit; returns the exit code, or -1 after the timeout.
  int wait(std::chrono::milliseconds timeout);
  void kill();

 private:
  int pid_ = -1;
  int status_ = -1;
};

#ifndef _WIN32
// Xvfb on a display number no other X server holds, for programs that need
// a display. ready() is false when Xvfb is not installed or did not start.
class VirtualDisplay {
 public:
  static bool installed();
  explicit VirtualDisplay(const std::filesystem::path& logFile,
                          const std::string& screen = "640x480x24");
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }  // ":N"

 private:
  std::string name_;
  Child xvfb_;
  bool ready_ = false;
};
#endif

std::string readText(const std::filesystem::path& p);

// Starts a program that must be given its ports (nginx, openssl s_server)
// on `count` ports from freePort(): `launch` writes its configuration for
// the ports and starts it in `child`. Ready when the child itself listens on
// every one; a port another program took between its choice and the
// child's bind makes the child fail or wait, and the next attempt takes
// fresh ports. The ports, or empty when `attempts` attempts failed.
std::vector<int> startOnFreePorts(size_t count, Child& child,
                                  const std::function<void(const std::vector<int>&)>& launch,
                                  std::chrono::milliseconds limit, int attempts = 4);

// The port a program bound to port 0 reports in its output file `log`,
// after `prefix` (openssl s_server prints "ACCEPT 127.0.0.1:<port>");
// nothing after `limit` or once `child` has exited.
std::optional<int> waitForReportedPort(const std::filesystem::path& log, const std::string& prefix,
                                       std::chrono::milliseconds limit, Child& child);

// Polls `pred` every 100 ms until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// One second of a 160x90 25 fps test picture (keyframe every second) with a
// 440 Hz AAC tone, muxed into FLV by ffmpeg. "" on success, else ffmpeg's
// words.
std::string makeSmallFlv(const std::filesystem::path& out);
void writeText(const std::filesystem::path& p, const std::string& s);

}  // namespace brivo::test

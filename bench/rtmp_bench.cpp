// Relay throughput of the RTMP library on loopback, against nginx-rtmp moving
// the same stream in the same run.
//
//   publisher (our client) -> middle hop -> sink (our server, counting bytes)
//
// The middle hop is either our server whose handler forwards every message
// with our client (what the Twitch relay does with no delay), or nginx-rtmp
// pushing its "live" application to the sink. Reported per hop: payload MB/s
// and CPU seconds per GB moved (our relay's connection thread, or the nginx
// process). Run: build/bench/rtmp_bench [megabytes, default 512]
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "rtmp/rtmp.h"
#include "support/bench_support.h"

namespace {

using namespace brivo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// CPU time of the calling thread alone, so a difference means something only when both readings
// come from the same thread.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User plus system CPU seconds of another process, 0 when its stat file can't be read. With 100
// ticks per second, utime 150 and stime 50 give 2.0 s.
double processCpu(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses. Searching from the end finds the real closing one, and skipping two characters
  // lands on field 3, where the loop starts counting.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts the media bytes that reach it.
struct Counter {
  // Guards `bytes`, which the sink's side adds to while the publisher waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t bytes = 0;
  void add(size_t n) {
    std::lock_guard lk(mu);
    bytes += n;
    cv.notify_all();
  }
  // False on timeout. The predicate is tested before sleeping, so bytes that arrived before the
  // call count and no notification can be missed.
  bool waitFor(std::uint64_t n, std::chrono::seconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return bytes >= n; });
  }
};

struct SinkHandler : rtmp::SessionHandler {
  // Shared with the publisher, so the count stays valid whichever side finishes first.
  std::shared_ptr<Counter> c;
  explicit SinkHandler(std::shared_ptr<Counter> cc) : c(std::move(cc)) {}
  Status onAudio(std::uint32_t, SharedBytes p) override {
    c->add(p->size());
    return okStatus();
  }
  Status onVideo(std::uint32_t, SharedBytes p) override {
    c->add(p->size());
    return okStatus();
  }
};

// Forwards every media message to `target` with our client, on the connection thread.
struct RelayHandler : rtmp::SessionHandler {
  std::string target;
  // Written once at close and owned by the caller, which must keep it alive until the relay server
  // has stopped.
  std::atomic<double>* cpu;
  // Null until onPublish has dialled; media arriving without it is dropped with an OK status.
  std::unique_ptr<rtmp::Client> out;
  std::uint32_t stream = 0;
  double cpuStart = 0;
  RelayHandler(std::string t, std::atomic<double>* c) : target(std::move(t)), cpu(c) {}
  // Opens the outgoing leg when the incoming one starts publishing, under the same stream name.
  // Any failed step is returned as this publish's own status.
  Status onPublish(std::uint32_t, const std::string& name, const std::string&) override {
    // Taken before dialling, so the CPU figure includes the cost of opening the outgoing
    // connection.
    cpuStart = threadCpu();
    auto c = rtmp::Client::dial(target, {}, makeNullLogger());
    if (!c) return c.error().wrap("dial");
    out = std::move(c.value());
    if (auto st = out->connect({.app = "live", .tcUrl = "rtmp://" + target + "/live"}); !st)
      return st;
    auto id = out->createStream(4096);
    if (!id) return id.error();
    stream = *id;
    return out->publish(stream, name);
  }
  Status onAudio(std::uint32_t ts, SharedBytes p) override {
    return out ? out->writeAudio(stream, ts, p) : okStatus();
  }
  Status onVideo(std::uint32_t ts, SharedBytes p) override {
    return out ? out->writeVideo(stream, ts, p) : okStatus();
  }
  // Hands over the CPU used since onPublish, which requires both calls to run on one thread.
  // publish() polls this value, where 0 means the connection has not closed yet.
  void onClose(const Status&) override {
    if (out) *cpu = threadCpu() - cpuStart;
    out.reset();
  }
};

// A server on a loopback port chosen by the system, serving on its own thread for as long as the
// object lives.
struct RunningServer {
  boost::asio::io_context io;
  std::unique_ptr<rtmp::Server> server;
  std::thread thread;
  int port = 0;
  explicit RunningServer(rtmp::SessionHandlerFactory f) {
    server = std::make_unique<rtmp::Server>(std::move(f), makeNullLogger());
    // Binding and listening happen here, before the thread exists, so `port` is known at once and
    // early connections wait in the backlog.
    tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
    thread =
        std::thread([this, a = std::move(acc)]() mutable { (void)server->serve(std::move(a)); });
  }
  ~RunningServer() {
    // serve() must return before the join can finish, and a thread still joinable at destruction
    // would terminate the program.
    server->stop();
    thread.join();
  }
};

using bench::freePort;

// Wall time until the last byte reached the sink, and CPU seconds spent by the middle hop.
struct HopResult {
  double seconds = 0;
  double cpu = 0;
};

// Publishes `total` bytes of media (30 video frames of 60 kB and 43 audio
// frames of 372 B per second of stream) as fast as the path takes them.
HopResult publish(int port, std::uint64_t total, const std::shared_ptr<Counter>& sink,
                  std::atomic<double>* cpu, int nginxPid) {
  auto c = rtmp::Client::dial(fmt::format("127.0.0.1:{}", port), {}, makeNullLogger());
  if (!c) throw std::runtime_error("dial : " + c.error().message());
  auto& cl = **c;
  if (!cl.connect({.app = "live", .tcUrl = fmt::format("rtmp://127.0.0.1:{}/live", port)}))
    throw std::runtime_error("connect");
  auto id = cl.createStream(4096);
  if (!id) throw std::runtime_error("createStream");
  if (!cl.publish(*id, "bench")) throw std::runtime_error("publish");
  // Publishing is confirmed by the peer, so no media is sent or timed until it has answered.
  if (auto st = cl.waitForStatus(10s); !st)
    throw std::runtime_error("publish : " + st.error().message());
  ByteVec v(60000, 0x5A), a(372, 0x21);
  v[0] = 0x27;
  v[1] = 0x01;
  a[0] = 0xAF;
  a[1] = 0x01;
  // Same payload as `video` except for the first byte, 0x17 instead of 0x27.
  ByteVec key = v;
  key[0] = 0x17;
  // Built once and shared by every write, so filling payloads costs nothing inside the timed loop.
  auto video = makeShared(v), keyframe = makeShared(key), audio = makeShared(a);
  // Wait for the middle hop to reach the sink before timing.
  std::this_thread::sleep_for(300ms);
  // Read after the pause, so nginx's startup and connection setup are left out of its CPU figure.
  double cpu0 = nginxPid ? processCpu(nginxPid) : 0;
  auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  // Whole frames are sent, so `sent` can end slightly above `total`; the wait below therefore uses
  // `sent`.
  for (std::uint32_t frame = 0; sent < total; ++frame) {
    std::uint32_t ts = frame * 33;
    if (!cl.writeVideo(*id, ts, frame % 60 == 0 ? keyframe : video))
      throw std::runtime_error("write");
    sent += v.size();
    // Two video frames out of three are followed by audio: 0 and 1 are, 2 is not. Three frames
    // carry 3 x 60,000 + 2 x 372 = 180,744 bytes.
    if (frame % 3 != 2) {
      if (!cl.writeAudio(*id, ts, audio)) throw std::runtime_error("write");
      sent += a.size();
    }
  }
  // Stopping the clock only once the sink has everything keeps data still buffered along the path
  // from counting as delivered.
  if (!sink->waitFor(sent, 60s))
    throw std::runtime_error(fmt::format("{} : {} octets sur {} reçus",
                                         nginxPid ? "nginx-rtmp" : "brivo", sink->bytes, sent));
  HopResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Must come before the CPU reading for our relay, whose handler reports its figure only when its
  // connection closes.
  cl.close();
  if (nginxPid) {
    r.cpu = processCpu(nginxPid) - cpu0;
  } else {
    // Up to 100 x 20 ms = 2 s for the relay to notice the close; after that the figure stays 0.
    for (int i = 0; i < 100 && *cpu == 0; ++i) std::this_thread::sleep_for(20ms);
    r.cpu = *cpu;
  }
  return r;
}

void report(const char* name, const HopResult& r, std::uint64_t bytes) {
  // Decimal units: 512 MB in 0.5 s prints 1024.0 MB/s, and 0.64 CPU s over 0.512 GB prints 1.25.
  double mb = bytes / 1e6, gb = bytes / 1e9;
  fmt::print("{:<14} {:>8.1f} MB/s   {:>6.2f} CPU s/GB   ({:.0f} MB in {:.2f} s, {:.2f} CPU s)\n",
             name, mb / r.seconds, r.cpu / gb, mb, r.seconds, r.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 512) * 1000 * 1000;
  try {
    // Our relay.
    HopResult ours;
    {
      auto counter = std::make_shared<Counter>();
      RunningServer sink(
          [counter](const rtmp::ConnInfo&) { return std::make_unique<SinkHandler>(counter); });
      // Declared before `relay`, like `target`, because its handlers refer to both. Destruction
      // runs in reverse, so the relay's thread is joined before either goes away.
      std::atomic<double> cpu{0};
      std::string target = fmt::format("127.0.0.1:{}", sink.port);
      RunningServer relay(
          [&](const rtmp::ConnInfo&) { return std::make_unique<RelayHandler>(target, &cpu); });
      ours = publish(relay.port, total, counter, &cpu, 0);
    }
    // nginx-rtmp pushing to the same kind of sink.
    HopResult nginx;
    {
      // A fresh counter, so bytes from the first run can't satisfy this run's wait.
      auto counter = std::make_shared<Counter>();
      RunningServer sink(
          [counter](const rtmp::ConnInfo&) { return std::make_unique<SinkHandler>(counter); });
      auto dir = fs::temp_directory_path() / fmt::format("brivo-rtmp-bench-{}", getpid());
      fs::create_directories(dir);
      int port = freePort();
      // The temporary stream closes at the end of this statement, so the file is complete before
      // nginx reads it. Running without daemon or master process keeps nginx's work in the forked
      // pid, the one measured and killed below. Doubled braces are literal ones for fmt.
      std::ofstream(dir / "nginx.conf") << fmt::format(
          "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\ndaemon off;\nmaster_process "
          "off;\n"
          "error_log {0}/error.log warn;\npid {0}/nginx.pid;\nevents {{ worker_connections 64; }}\n"
          "rtmp {{ server {{ listen 127.0.0.1:{1}; chunk_size 4096;\n"
          "  application live {{ live on; push rtmp://127.0.0.1:{2}/live; }} }} }}\n",
          dir.string(), port, sink.port);
      int pid = fork();
      if (pid == 0) {
        execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir / "error.log").c_str(), "-c",
               (dir / "nginx.conf").c_str(), nullptr);
        // Reached only if nginx could not be executed. _exit skips the exit handlers and stdio
        // buffers inherited from the parent, which then sees the port never open.
        _exit(127);
      }
      bool up = bench::waitForPort(port, 10s);
      try {
        if (!up) throw std::runtime_error("nginx ne démarre pas");
        // The non-zero pid makes publish() measure that process, so the null CPU pointer is never
        // dereferenced.
        nginx = publish(port, total, counter, nullptr, pid);
      } catch (...) {
        // Same cleanup as on success, then the error goes on to main's handler. waitpid reaps the
        // child so it does not linger as a zombie.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
        throw;
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      fs::remove_all(dir);
    }
    fmt::print("RTMP relay hop, {} MB of 60 kB video + 372 B audio messages on loopback\n",
               total / 1000000);
    report("brivo rtmp", ours, total);
    report("nginx-rtmp", nginx, total);
    // Both hops moved the same total, so the time ratio is the throughput ratio: 2 s for nginx
    // against 1 s for ours prints x2.00. For CPU, below 1 means ours used less.
    fmt::print("ratio brivo/nginx: throughput x{:.2f}, CPU per GB x{:.2f}\n",
               nginx.seconds / ours.seconds, ours.cpu / nginx.cpu);
  } catch (const std::exception& e) {
    fmt::print(stderr, "rtmp_bench : {}\n", e.what());
    return 1;
  }
  return 0;
}

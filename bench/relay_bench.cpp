// Relay benchmark, one line per figure. The same real 1080p60 ~6 Mbit/s
// stream (encoded once by ffmpeg and kept in the temporary folder, looped by
// the publisher for longer runs) is relayed into a local nginx-rtmp sink
// standing in for Twitch through:
//   - Brivo's relay (our RTMP server + relay handler, in this process) at
//     delay 0, and holding a 60 s delay (measured once packets come out, so
//     every packet of the window is both received and written),
//   - nginx-rtmp with a push relay (the reference),
//   - ffmpeg -c copy (once, for scale).
// Each run measures Brivo at delay 0, nginx, then Brivo at 60 s, so a load
// change on the machine hits all three; the CPU figures are each process's
// own CPU seconds (getrusage / /proc), not wall time. Reported per run and as
// median and spread: CPU seconds per minute of stream, the ratio to nginx,
// context switches, allocations and page faults (Brivo) per packet, the latency Brivo adds
// at delay 0 (packet arrival to socket write), and peak memory while a 60 s
// delay holds the whole stream against the bytes buffered. Each CPU figure
// also has its kernel part (system time: the calls and, on loopback, the
// peers' receive paths they run), and Brivo's kernel part alone is set
// against nginx's whole CPU: the lowest ratio Brivo's own code could reach
// with the reads, writes and waits it makes. Syscalls per
// packet come from one more run of each with `perf stat` attached (when it
// can attach), kept apart because perf slows what it watches.
//
// Environment: BRIVO_RELAY_BENCH_RUNS (3), BRIVO_RELAY_BENCH_SECONDS (40:
// stream seconds per window, rounded up to the 20 s clip), BRIVO_RELAY_BENCH_ONLY
// (comma list of brivo0, nginx, brivo60, ffmpeg, memory, memory300, idle), BRIVO_RELAY_BENCH_HOLD
// (60: the held delay, seconds), BRIVO_RELAY_BENCH_PERF=0 (no counting run),
// BRIVO_RELAY_BENCH_NODELAY=0 (the publisher keeps Nagle's algorithm, as
// ffmpeg does by default; otherwise it sets TCP_NODELAY, as OBS does).
// BRIVO_RELAY_BENCH_LOOPS300 (8: loops of the clip pushed into a held 300 s),
// BRIVO_RELAY_BENCH_BRIVO (the program measured idle; default the build's),
// BRIVO_RELAY_BENCH_IDLE_SECONDS (60).
// Linux only (fork/exec, /proc).
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "media/flv.h"
#include "relay/relay.h"
#include "relay/status.h"
#include "rtmp/rtmp.h"
#include "support/bench_support.h"

// The replacement pair below is matched; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every allocation of the process (Brivo is the only thing allocating
// while a window runs).
static std::atomic<std::uint64_t> gAllocs{0};
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brivo;

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Proc {
  pid_t pid = -1;
  Proc() = default;
  Proc(const std::vector<std::string>& argv, const fs::path& log) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      FILE* f = fopen(log.c_str(), "a");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      std::vector<char*> v;
      for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      execvp(v[0], v.data());
      _exit(127);
    }
  }
  Proc(Proc&& o) noexcept : pid(o.pid) { o.pid = -1; }
  Proc& operator=(Proc&& o) noexcept {
    if (this != &o) {
      kill();
      pid = o.pid;
      o.pid = -1;
    }
    return *this;
  }
  ~Proc() { kill(); }
  // Waits for the exit; the child's own CPU seconds (user + system).
  double waitCpu(int* code = nullptr) {
    int status = 0;
    rusage ru{};
    if (pid <= 0) return 0;
    wait4(pid, &status, 0, &ru);
    pid = -1;
    if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
  }
  void signal(int sig) {
    if (pid > 0) ::kill(pid, sig);
  }
  void kill() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

using bench::freePort;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CPU seconds and context switches of a process or of this one; `sys` is
// the part of `cpu` spent in the kernel (system calls, and the network
// stack's work done on their way: on loopback that includes the peer's
// receive of what was sent and of the ACKs a read sends back).
struct Usage {
  double cpu = 0;
  double csw = 0;  // voluntary + involuntary
  double sys = 0;
  double faults = 0;  // minor page faults (this process only)
};

Usage operator-(const Usage& a, const Usage& b) {
  return {a.cpu - b.cpu, a.csw - b.csw, a.sys - b.sys, a.faults - b.faults};
}

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

Usage selfUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);  // every thread, ended ones included
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime),
          static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw), seconds(ru.ru_stime),
          static_cast<double>(ru.ru_minflt)};
}

// Summed over the threads of `pid`: run time from schedstat (nanoseconds,
// finer than /proc/<pid>/stat's ticks) and switches from status. The system
// part comes from stat, in clock ticks (10 ms each: a window's figure is good
// to a few percent).
Usage procUsage(pid_t pid) {
  Usage u;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream s(readAll(t.path() / "schedstat"));
    double ns = 0;
    if (s >> ns) u.cpu += ns / 1e9;
    // stat: "pid (comm) state ..."; utime and stime are the 14th and 15th
    // fields, the 12th and 13th after the command's closing parenthesis.
    const std::string stat = readAll(t.path() / "stat");
    if (auto close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream f(stat.substr(close + 1));
      std::string skipped;
      for (int i = 0; i < 11; ++i) f >> skipped;
      double utime = 0, stime = 0;
      if (f >> utime >> stime) u.sys += stime / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::istringstream st(readAll(t.path() / "status"));
    for (std::string line; std::getline(st, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        u.csw += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return u;
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
double statusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0;
  }
  return 0;
}

void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
}

// `perf stat` attached to a process (its later threads included): syscalls
// entered and context switches, over the time it ran.
class PerfCounter {
 public:
  static bool usable() {
    static const bool ok = [] {
      const char* e = std::getenv("BRIVO_RELAY_BENCH_PERF");
      if (e && std::string(e) == "0") return false;
      return std::system("perf stat -x, -e raw_syscalls:sys_enter true >/dev/null 2>&1") == 0;
    }();
    return ok;
  }
  // pid 0: counts nothing.
  PerfCounter(pid_t pid, const fs::path& out) : out_(out) {
    if (pid <= 0 || !usable()) return;
    fs::remove(out_);
    proc_ = Proc({"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter,context-switches", "-p",
                  std::to_string(pid), "-o", out_.string()},
                 out_.string() + ".log");
  }
  struct Counts {
    double syscalls = 0;
    double csw = 0;
  };
  std::optional<Counts> stop() {
    if (proc_.pid <= 0) return std::nullopt;
    proc_.signal(SIGINT);
    proc_.waitCpu();
    std::istringstream in(readAll(out_));
    Counts c;
    int found = 0;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream ls(line);
      for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
      if (f.size() < 3 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0])))
        continue;
      if (f[2] == "raw_syscalls:sys_enter") c.syscalls = std::stod(f[0]), ++found;
      if (f[2] == "context-switches") c.csw = std::stod(f[0]), ++found;
    }
    if (found < 2) return std::nullopt;
    return c;
  }

 private:
  fs::path out_;
  Proc proc_;
};

std::string nginxConf(const fs::path& dir, int port, const std::string& app) {
  return fmt::format(
      "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "error_log {0}/error.log warn;\npid {0}/nginx.pid;\n"
      "events {{ worker_connections 64; }}\n"
      "rtmp {{\n  server {{\n    listen 127.0.0.1:{1};\n    chunk_size 4096;\n{2}  }}\n}}\n",
      dir.string(), port, app);
}

Proc startNginx(const fs::path& dir, const std::string& conf) {
  fs::create_directories(dir);
  std::ofstream(dir / "nginx.conf") << conf;
  return Proc({"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
               (dir / "nginx.conf").string()},
              dir / "stderr.log");
}

// The publisher sets TCP_NODELAY unless BRIVO_RELAY_BENCH_NODELAY=0.
bool publisherNoDelay() {
  const char* e = std::getenv("BRIVO_RELAY_BENCH_NODELAY");
  return !(e && std::string(e) == "0");
}

// ffmpeg publishing the clip `loops` times over (timestamps go on).
Proc publish(const fs::path& src, const std::string& url, bool realtime, int loops,
             const fs::path& log) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  if (realtime) a.push_back("-re");
  if (loops > 1) {
    a.push_back("-stream_loop");
    a.push_back(std::to_string(loops - 1));
  }
  a.push_back("-i");
  a.push_back(src.string());
  for (const char* x : {"-c", "copy", "-f", "flv"}) a.push_back(x);
  if (publisherNoDelay()) {
    // As OBS does (its RTMP library sets TCP_NODELAY): each piece goes out
    // as it is written. ffmpeg's default leaves Nagle's algorithm on.
    a.push_back("-tcp_nodelay");
    a.push_back("1");
  }
  a.push_back(url);
  return Proc(a, log);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Counts the payload bytes the buffer hands to the highlights ring (every
// packet pushed while the switch is on).
class CountingRing : public relay::HighlightRing {
 public:
  void push(const media::PacketPtr& p) override { bytes += p->payload ? p->payload->size() : 0; }
  void erase(std::span<const media::PacketPtr> ps) override {
    for (const auto& p : ps) bytes -= p->payload ? p->payload->size() : 0;
  }
  std::atomic<std::size_t> bytes{0};
};

struct BrivoUnderTest {
  relay::RelayStatus st;
  ConfigStore cfg;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<CountingRing> ring = std::make_shared<CountingRing>();
  std::shared_ptr<relay::Drains> drains = std::make_shared<relay::Drains>();
  std::mutex latMu;
  std::condition_variable latCond;
  std::vector<double> latUs;
  std::size_t written = 0;  // live packets written since the last reset
  bool keepLatency = false;
  boost::asio::io_context io;
  std::unique_ptr<rtmp::Server> server;
  std::thread thread;
  int port = 0;

  explicit BrivoUnderTest(int sinkPort) {
    Config c = defaultConfig();
    c.twitchAddr = fmt::format("127.0.0.1:{}", sinkPort);
    c.twitchApp = "app";
    c.streamKey = "brivo";
    cfg.set(c);
    latUs.reserve(1 << 16);
    relay::RelayDeps d;
    d.status = &st;
    d.config = [this] { return cfg.get(); };
    d.log = log;
    d.ring = ring;
    d.drains = drains;
    d.onLiveWritten = [this](const media::Packet& p, Clock::TimePoint at) {
      std::lock_guard lk(latMu);
      if (keepLatency && latUs.size() < latUs.capacity())
        latUs.push_back(std::chrono::duration<double, std::micro>(at - p.recvAt).count());
      if (++written == 1) latCond.notify_all();
    };
    boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
    server = std::make_unique<rtmp::Server>(relay::makeHandlerFactory(std::move(d)), log);
    thread =
        std::thread([this, a = std::move(acc)]() mutable { (void)server->serve(std::move(a)); });
  }
  ~BrivoUnderTest() {
    server->stop();
    thread.join();
  }
  std::string url() const { return fmt::format("rtmp://127.0.0.1:{}/live/obs", port); }
  void resetWritten(bool latency) {
    std::lock_guard lk(latMu);
    written = 0;
    keepLatency = latency;
    latUs.clear();
  }
  bool waitFirstWritten(std::chrono::seconds timeout) {
    std::unique_lock lk(latMu);
    return latCond.wait_for(lk, timeout, [&] { return written > 0; });
  }
  // OBS left; the tail the buffer would still air is not part of the
  // measure: it is ended here.
  bool waitClosed(size_t n) {
    for (int i = 0; i < 600; ++i) {
      if (log->count("OBS déconnecté") >= n) {
        drains->endAll();
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

struct Source {
  fs::path file;
  double seconds = 0;
  double packets = 0;  // audio, video and data tags
  double mbits = 0;
  double packetsPerSecond() const { return seconds > 0 ? packets / seconds : 0; }
};

Source readSource(const fs::path& file) {
  Source s;
  s.file = file;
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  media::FlvTagReader r(data);
  if (!r.start()) return s;
  media::FlvTag t;
  std::uint32_t last = 0;
  while (r.next(t)) {
    last = std::max(last, t.timestamp);
    s.packets += 1;
  }
  s.seconds = last / 1000.0;
  s.mbits = s.seconds > 0 ? static_cast<double>(data.size()) * 8 / 1e6 / s.seconds : 0;
  return s;
}

bool encodeSource(const fs::path& dir, const fs::path& src) {
  fmt::print(stderr, "relay_bench: encoding the 1080p60 source once ({})...\n", src.string());
  bench::SourceClip clip;
  clip.seconds = 20;
  clip.preset = "ultrafast";
  clip.videoExtra = {"-maxrate", "6M", "-bufsize", "12M"};
  Proc enc(bench::sourceClipArgs(clip, dir / "src.part.flv"), dir / "encode.log");
  int code = 0;
  enc.waitCpu(&code);
  if (code != 0) return false;
  fs::rename(dir / "src.part.flv", src);
  return true;
}

// One measured window of one relay.
struct Window {
  double cpu = 0;        // CPU seconds
  double csw = 0;        // context switches (rusage / proc)
  double streamSec = 0;  // seconds of stream relayed in the window
  double packets = 0;    // packets relayed in the window
  std::optional<PerfCounter::Counts> perf;
  double sys = 0;      // the kernel's part of cpu
  double allocs = -1;  // Brivo only
  double faults = -1;  // Brivo only: minor page faults (the heap taking fresh pages)
  double perMin() const { return streamSec > 0 ? cpu / streamSec * 60.0 : 0; }
  double sysPerMin() const { return streamSec > 0 ? sys / streamSec * 60.0 : 0; }
};

struct Bench {
  fs::path dir;
  Source src;
  int loops = 2;            // clip repetitions per window
  double holdSeconds = 60;  // the held delay
  int sinkPort = 0;
  std::set<std::string> only;
  bool wants(const std::string& phase) const { return only.empty() || only.count(phase) > 0; }

  // Brivo at delay 0: the whole publish.
  Window brivoDelay0(BrivoUnderTest& b, int run, bool counting, size_t& closes,
                     std::vector<double>& lat) {
    b.st.delayNs = 0;
    b.resetWritten(true);
    Window w;
    const Usage u0 = selfUsage();
    const std::uint64_t a0 = gAllocs.load();
    PerfCounter perf(counting ? getpid() : 0, dir / fmt::format("perf-brivo0-{}.txt", run));
    {
      Proc pub = publish(src.file, b.url(), true, loops, dir / "pub-brivo0.log");
      pub.waitCpu();
    }
    b.waitClosed(++closes);
    w.perf = perf.stop();
    const Usage du = selfUsage() - u0;
    w.allocs = static_cast<double>(gAllocs.load() - a0);
    w.cpu = du.cpu;
    w.csw = du.csw;
    w.sys = du.sys;
    w.faults = du.faults;
    w.streamSec = src.seconds * loops;
    w.packets = src.packets * loops;
    std::lock_guard lk(b.latMu);
    lat.insert(lat.end(), b.latUs.begin(), b.latUs.end());
    return w;
  }

  // Brivo holding 60 s: from the first packet written (60 s after the
  // publish started) until OBS leaves, every packet is received and written.
  Window brivoDelay60(BrivoUnderTest& b, int run, bool counting, size_t& closes) {
    b.st.delayNs = static_cast<std::int64_t>(holdSeconds * 1e9);
    b.resetWritten(false);
    Window w;
    const int heldLoops = static_cast<int>(std::ceil(holdSeconds / src.seconds)) + loops;
    Proc pub = publish(src.file, b.url(), true, heldLoops, dir / "pub-brivo60.log");
    if (!b.waitFirstWritten(120s)) {
      fmt::print("relay_bench: nothing came out at a 60 s delay\n");
      return w;
    }
    const auto t0 = SteadyClock::now();
    const Usage u0 = selfUsage();
    const std::uint64_t a0 = gAllocs.load();
    PerfCounter perf(counting ? getpid() : 0, dir / fmt::format("perf-brivo60-{}.txt", run));
    pub.waitCpu();  // OBS leaves: the buffer is dropped, the window ends
    b.waitClosed(++closes);
    w.perf = perf.stop();
    const Usage du = selfUsage() - u0;
    w.allocs = static_cast<double>(gAllocs.load() - a0);
    w.cpu = du.cpu;
    w.csw = du.csw;
    w.sys = du.sys;
    w.faults = du.faults;
    w.streamSec = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    w.packets = w.streamSec * src.packetsPerSecond();
    b.st.delayNs = 0;
    return w;
  }

  // nginx-rtmp pushing to the sink: a fresh nginx, measured from the
  // publish to 1 s after it (the push drains).
  Window nginxPush(int run, bool counting) {
    Window w;
    const int p = freePort();
    const fs::path d = dir / "push";
    Proc ng = startNginx(d, nginxConf(d, p,
                                      fmt::format("    application live {{ live on; push "
                                                  "rtmp://127.0.0.1:{}/app/nginxpush; }}\n",
                                                  sinkPort)));
    if (!bench::waitForPort(p, 20s)) {
      fmt::print("relay_bench: nginx push did not start\n");
      return w;
    }
    const Usage u0 = procUsage(ng.pid);
    PerfCounter perf(counting ? ng.pid : 0, dir / fmt::format("perf-nginx-{}.txt", run));
    {
      Proc pub = publish(src.file, fmt::format("rtmp://127.0.0.1:{}/live/obs", p), true, loops,
                         dir / "pub-nginx.log");
      pub.waitCpu();
    }
    std::this_thread::sleep_for(1s);
    w.perf = perf.stop();
    const Usage du = procUsage(ng.pid) - u0;
    w.cpu = du.cpu;
    w.csw = du.csw;
    w.sys = du.sys;
    w.streamSec = src.seconds * loops;
    w.packets = src.packets * loops;
    return w;
  }

  double ffmpegCopy() {
    const int p = freePort();
    Proc ff({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-listen", "1", "-i",
             fmt::format("rtmp://127.0.0.1:{}/live/obs", p), "-c", "copy", "-f", "flv",
             fmt::format("rtmp://127.0.0.1:{}/app/ffcopy", sinkPort)},
            dir / "ffcopy.log");
    // ffmpeg's listening input cannot be probed without being consumed.
    std::this_thread::sleep_for(1500ms);
    Proc pub = publish(src.file, fmt::format("rtmp://127.0.0.1:{}/live/obs", p), true, 1,
                       dir / "pub-ffmpeg.log");
    pub.waitCpu();
    return ff.waitCpu() / src.seconds * 60.0;
  }
};

void printWindow(const std::string& name, int run, const Window& w) {
  fmt::print("relay_run{}_{}_cpu_s_per_min: {:.3f}\n", run, name, w.perMin());
  if (w.packets <= 0) return;
  fmt::print("relay_run{}_{}_cpu_us_per_packet: {:.1f}\n", run, name, w.cpu / w.packets * 1e6);
  fmt::print("relay_run{}_{}_system_us_per_packet: {:.1f}\n", run, name, w.sys / w.packets * 1e6);
  fmt::print("relay_run{}_{}_ctx_switches_per_packet: {:.2f}\n", run, name, w.csw / w.packets);
  if (w.perf) {
    fmt::print("relay_run{}_{}_syscalls_per_packet: {:.2f}\n", run, name,
               w.perf->syscalls / w.packets);
    fmt::print("relay_run{}_{}_perf_ctx_switches_per_packet: {:.2f}\n", run, name,
               w.perf->csw / w.packets);
  }
  if (w.allocs >= 0)
    fmt::print("relay_run{}_{}_allocs_per_packet: {:.2f}\n", run, name, w.allocs / w.packets);
  if (w.faults >= 0)
    fmt::print("relay_run{}_{}_page_faults_per_packet: {:.2f}\n", run, name, w.faults / w.packets);
}

void printSummary(const std::string& name, const std::vector<double>& v, const char* fmtSpec) {
  if (v.empty()) return;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  fmt::print("{}: {} (min {}, max {}, {} runs)\n", name,
             fmt::format(fmt::runtime(fmtSpec), median(v)), fmt::format(fmt::runtime(fmtSpec), *lo),
             fmt::format(fmt::runtime(fmtSpec), *hi), v.size());
}

int envInt(const char* name, int def) {
  const char* e = std::getenv(name);
  return e && *e ? std::max(1, std::atoi(e)) : def;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show up as they come
  Bench bench;
  bench.dir = fs::temp_directory_path() / "brivo-relay-bench";
  fs::create_directories(bench.dir);
  const fs::path srcFile = bench.dir / "src-1080p60-6M-20s.flv";
  if (!fs::exists(srcFile) && !encodeSource(bench.dir, srcFile)) {
    fmt::print("relay_bench: could not encode the source (see {})\n",
               (bench.dir / "encode.log").string());
    return 1;
  }
  bench.src = readSource(srcFile);
  if (bench.src.seconds <= 0) {
    fmt::print("relay_bench: unreadable source {}\n", srcFile.string());
    return 1;
  }
  const int runs = envInt("BRIVO_RELAY_BENCH_RUNS", 3);
  bench.loops = static_cast<int>(
      std::ceil(envInt("BRIVO_RELAY_BENCH_SECONDS", 40) / std::max(bench.src.seconds, 1.0)));
  bench.holdSeconds = envInt("BRIVO_RELAY_BENCH_HOLD", 60);
  if (const char* o = std::getenv("BRIVO_RELAY_BENCH_ONLY")) {
    std::stringstream s(o);
    for (std::string x; std::getline(s, x, ',');)
      if (!x.empty()) bench.only.insert(x);
  }
  fmt::print("relay_source: 1920x1080 60 fps, {:.1f} s, {:.2f} Mbit/s, {:.1f} packets/s\n",
             bench.src.seconds, bench.src.mbits, bench.src.packetsPerSecond());
  fmt::print("relay_window_stream_s: {:.0f} ({} runs)\n", bench.src.seconds * bench.loops, runs);
  fmt::print("relay_perf_counts: {}\n", PerfCounter::usable() ? "yes" : "no (perf unusable)");

  // The sink standing in for Twitch.
  bench.sinkPort = freePort();
  Proc sink = startNginx(bench.dir / "sink", nginxConf(bench.dir / "sink", bench.sinkPort,
                                                       "    application app { live on; }\n"));
  if (!bench::waitForPort(bench.sinkPort, 20s)) {
    fmt::print("relay_bench: nginx sink did not start\n");
    return 1;
  }

  BrivoUnderTest b(bench.sinkPort);
  size_t closes = 0;
  // Memory first, from a fresh heap: a 60 s delay holds the whole clip,
  // pushed as fast as ffmpeg can.
  if (bench.wants("memory")) {
    b.st.delayNs = 60'000'000'000;
    b.st.stHighlightsEnabled = true;  // the counting ring measures the bytes pushed
    b.ring->bytes = 0;
    const double rssBefore = statusBytes("VmRSS");
    resetPeakRss();
    {
      Proc pub = publish(bench.src.file, b.url(), false, 1, bench.dir / "pub-held.log");
      pub.waitCpu();
    }
    b.waitClosed(++closes);
    const double hwm60 = statusBytes("VmHWM");
    const double buffered = static_cast<double>(b.ring->bytes.load());
    b.st.stHighlightsEnabled = false;
    constexpr double MiB = 1024.0 * 1024.0;
    fmt::print("relay_rss_peak_delay60_mib: {:.1f} (baseline {:.1f})\n", hwm60 / MiB,
               rssBefore / MiB);
    fmt::print("relay_buffered_payload_delay60_mib: {:.1f}\n", buffered / MiB);
    fmt::print("relay_rss_growth_over_buffered_payload: {:.3f}x\n",
               buffered > 0 ? (hwm60 - rssBefore) / buffered : 0);
  }

  // A held 300 s: everything pushed as fast as ffmpeg can (several loops of
  // the clip), RSS against the bytes buffered; then the delay lowered to 0
  // (OBS gone: the buffer drains what is due) and RSS followed for 30 s.
  if (bench.wants("memory300")) {
    constexpr double MiB = 1024.0 * 1024.0;
    const double base = statusBytes("VmRSS");
    b.st.delayNs = 300'000'000'000;
    b.st.stHighlightsEnabled = true;
    b.ring->bytes = 0;
    {
      Proc pub = publish(bench.src.file, b.url(), false, envInt("BRIVO_RELAY_BENCH_LOOPS300", 8),
                         bench.dir / "pub-held300.log");
      pub.waitCpu();
    }
    for (int i = 0; i < 600 && b.log->count("OBS déconnecté") < closes + 1; ++i)
      std::this_thread::sleep_for(20ms);
    ++closes;
    b.st.stHighlightsEnabled = false;
    const double held = statusBytes("VmRSS");
    const double buffered = static_cast<double>(b.ring->bytes.load());
    fmt::print("relay_rss_idle_base_mib: {:.1f}\n", base / MiB);
    fmt::print("relay_rss_held300_mib: {:.1f}\n", held / MiB);
    fmt::print("relay_buffered_held300_mib: {:.1f}\n", buffered / MiB);
    fmt::print("relay_rss_held300_over_buffered_plus_base: {:.3f}x\n",
               buffered > 0 ? held / (buffered + base) : 0);
    const auto lowered = SteadyClock::now();
    requestDelay(b.st, 0);
    double firstBackS = -1;
    for (int sec = 1; sec <= 30; ++sec) {
      std::this_thread::sleep_until(lowered + std::chrono::seconds(sec));
      const double rss = statusBytes("VmRSS");
      if (firstBackS < 0 && rss <= base + 16 * MiB) firstBackS = sec;
      if (sec == 1 || sec == 5 || sec == 10 || sec == 30)
        fmt::print("relay_rss_{}s_after_lowering_to_0_mib: {:.1f}\n", sec, rss / MiB);
    }
    fmt::print("relay_rss_back_within_16mib_of_base_after_s: {}\n", firstBackS);
    b.drains->endAll();
  }

  // An idle Brivo (the program itself, no stream, no game): its CPU seconds
  // (all threads, from schedstat) over a minute, after a settling start.
  if (bench.wants("idle")) {
    const char* bin = std::getenv("BRIVO_RELAY_BENCH_BRIVO");
    const std::string prog = bin && *bin ? bin : BRIVO_BIN;
    const fs::path home = bench.dir / "idle-home";
    fs::remove_all(home);
    fs::create_directories(home);
    const int seconds = envInt("BRIVO_RELAY_BENCH_IDLE_SECONDS", 60);
    // On ports of the system's choosing.
    fs::create_directories(home / "Brivo");
    std::ofstream(home / "Brivo" / "config.json") << R"({"listenAddr": ":0"})";
    Proc brivo({"env", "-i", "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""),
                "HOME=" + home.string(), "LOCALAPPDATA=" + home.string(),
                "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(), "BRIVO_CONTROL_PORT=0",
                "BRIVO_HUD_PORT=0", "BRIVO_API=http://127.0.0.1:9", "DISPLAY=", prog},
               home / "out.log");
    std::this_thread::sleep_for(10s);  // start-up (filler render, first dials) left out
    const Usage u0 = procUsage(brivo.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage u1 = procUsage(brivo.pid);
    std::size_t threads = 0;
    std::error_code ec;
    for ([[maybe_unused]] const auto& t :
         fs::directory_iterator(fmt::format("/proc/{}/task", brivo.pid), ec))
      ++threads;
    fmt::print("relay_idle_threads: {}\n", threads);
    fmt::print("relay_idle_cpu_s_per_min: {:.4f}\n", (u1.cpu - u0.cpu) * 60.0 / seconds);
    fmt::print("relay_idle_wakeups_per_s: {:.1f}\n", (u1.csw - u0.csw) / seconds);
    brivo.signal(SIGTERM);
    brivo.waitCpu();
  }

  std::vector<double> lat;
  std::vector<double> b0, b60, ng, r0, r60;
  std::vector<double> csw0, csw60, cswNg, sys0, sys60, sysNg, al0, al60, us0, us60, usNg;
  // The kernel's part, per packet, and Brivo's kernel part alone over
  // nginx's whole CPU: the ratio no change to Brivo's own code can go below
  // while it makes the same system calls.
  std::vector<double> k0, k60, kNg, kr0, kr60;
  std::vector<double> pf0, pf60;  // Brivo's page faults per packet
  auto keep = [](const Window& w, std::vector<double>& perMin, std::vector<double>& us,
                 std::vector<double>& csw, std::vector<double>* al, std::vector<double>& k) {
    perMin.push_back(w.perMin());
    if (w.packets <= 0) return;
    us.push_back(w.cpu / w.packets * 1e6);
    k.push_back(w.sys / w.packets * 1e6);
    csw.push_back(w.csw / w.packets);
    if (al && w.allocs >= 0) al->push_back(w.allocs / w.packets);
  };
  // The measured runs. perf stays away from them: attached, it costs the
  // process it watches on every switch and syscall (a lot under some
  // hypervisors), so syscalls are counted by a run of their own below.
  for (int run = 1; run <= runs; ++run) {
    std::optional<Window> w0, w60, wn;
    if (bench.wants("brivo0")) w0 = bench.brivoDelay0(b, run, false, closes, lat);
    if (bench.wants("nginx")) wn = bench.nginxPush(run, false);
    if (bench.wants("brivo60")) w60 = bench.brivoDelay60(b, run, false, closes);
    if (w0) {
      printWindow("brivo_delay0", run, *w0);
      keep(*w0, b0, us0, csw0, &al0, k0);
      if (w0->packets > 0) pf0.push_back(w0->faults / w0->packets);
    }
    if (wn) {
      printWindow("nginx_push", run, *wn);
      keep(*wn, ng, usNg, cswNg, nullptr, kNg);
    }
    if (w60) {
      printWindow("brivo_delay60", run, *w60);
      keep(*w60, b60, us60, csw60, &al60, k60);
      if (w60->packets > 0) pf60.push_back(w60->faults / w60->packets);
    }
    if (wn && wn->perMin() > 0) {
      if (w0) {
        r0.push_back(w0->perMin() / wn->perMin());
        kr0.push_back(w0->sysPerMin() / wn->perMin());
        fmt::print("relay_run{}_ratio_brivo_delay0_to_nginx: {:.2f}\n", run, r0.back());
        fmt::print("relay_run{}_ratio_brivo_delay0_system_only_to_nginx: {:.2f}\n", run,
                   kr0.back());
      }
      if (w60) {
        r60.push_back(w60->perMin() / wn->perMin());
        kr60.push_back(w60->sysPerMin() / wn->perMin());
        fmt::print("relay_run{}_ratio_brivo_delay60_to_nginx: {:.2f}\n", run, r60.back());
        fmt::print("relay_run{}_ratio_brivo_delay60_system_only_to_nginx: {:.2f}\n", run,
                   kr60.back());
      }
    }
  }
  // The counting run: syscalls per packet (its CPU figures are not used).
  if (PerfCounter::usable()) {
    std::vector<double> ignored;
    if (bench.wants("brivo0")) {
      Window w = bench.brivoDelay0(b, 0, true, closes, ignored);
      if (w.perf) sys0.push_back(w.perf->syscalls / w.packets);
    }
    if (bench.wants("nginx")) {
      Window w = bench.nginxPush(0, true);
      if (w.perf) sysNg.push_back(w.perf->syscalls / w.packets);
    }
    if (bench.wants("brivo60")) {
      Window w = bench.brivoDelay60(b, 0, true, closes);
      if (w.perf) sys60.push_back(w.perf->syscalls / w.packets);
    }
  }

  fmt::print("-- summary: median (min, max) over runs\n");
  printSummary("relay_cpu_brivo_delay0_s_per_min_of_stream", b0, "{:.3f}");
  printSummary("relay_cpu_brivo_delay60_s_per_min_of_stream", b60, "{:.3f}");
  printSummary("relay_cpu_nginx_push_s_per_min_of_stream", ng, "{:.3f}");
  printSummary("relay_cpu_ratio_brivo_delay0_to_nginx_push", r0, "{:.2f}");
  printSummary("relay_cpu_ratio_brivo_delay60_to_nginx_push", r60, "{:.2f}");
  printSummary("relay_cpu_us_per_packet_brivo_delay0", us0, "{:.1f}");
  printSummary("relay_cpu_us_per_packet_brivo_delay60", us60, "{:.1f}");
  printSummary("relay_cpu_us_per_packet_nginx_push", usNg, "{:.1f}");
  printSummary("relay_system_us_per_packet_brivo_delay0", k0, "{:.1f}");
  printSummary("relay_system_us_per_packet_brivo_delay60", k60, "{:.1f}");
  printSummary("relay_system_us_per_packet_nginx_push", kNg, "{:.1f}");
  printSummary("relay_cpu_ratio_brivo_delay0_system_only_to_nginx_push", kr0, "{:.2f}");
  printSummary("relay_cpu_ratio_brivo_delay60_system_only_to_nginx_push", kr60, "{:.2f}");
  printSummary("relay_ctx_switches_per_packet_brivo_delay0", csw0, "{:.2f}");
  printSummary("relay_ctx_switches_per_packet_brivo_delay60", csw60, "{:.2f}");
  printSummary("relay_ctx_switches_per_packet_nginx_push", cswNg, "{:.2f}");
  fmt::print("-- syscalls per packet, from the counting run (perf attached)\n");
  printSummary("relay_syscalls_per_packet_brivo_delay0", sys0, "{:.2f}");
  printSummary("relay_syscalls_per_packet_brivo_delay60", sys60, "{:.2f}");
  printSummary("relay_syscalls_per_packet_nginx_push", sysNg, "{:.2f}");
  printSummary("relay_allocs_per_packet_brivo_delay0", al0, "{:.2f}");
  printSummary("relay_allocs_per_packet_brivo_delay60", al60, "{:.2f}");
  printSummary("relay_page_faults_per_packet_brivo_delay0", pf0, "{:.2f}");
  printSummary("relay_page_faults_per_packet_brivo_delay60", pf60, "{:.2f}");
  if (!lat.empty()) {
    fmt::print("relay_added_latency_delay0_p50_us: {:.0f}\n", percentile(lat, 0.50));
    fmt::print("relay_added_latency_delay0_p99_us: {:.0f}\n", percentile(lat, 0.99));
    fmt::print("relay_latency_samples: {}\n", lat.size());
  }

  if (bench.wants("ffmpeg")) {
    const double fm = bench.ffmpegCopy();
    fmt::print("relay_cpu_ffmpeg_copy_s_per_min_of_stream: {:.3f}\n", fm);
    if (!b0.empty() && fm > 0)
      fmt::print("relay_cpu_ratio_brivo_delay0_to_ffmpeg_copy: {:.2f}\n", median(b0) / fm);
  }

  return 0;
}

// Relay benchmark, one line per figure. The same real 1080p60 ~6 Mbit/s
// stream (encoded once by ffmpeg and kept in the temporary folder) is relayed
// into a local nginx-rtmp sink through:
//   - Brivo's relay (our RTMP server + relay handler, in this process),
//   - ffmpeg -c copy (listening RTMP input, RTMP output),
//   - nginx-rtmp with a push relay,
// and we report CPU seconds per minute of stream for each, Brivo's ratio to
// each, Brivo's peak RSS at delay 0 and at a held 60 s delay against the
// bytes it buffered, and the latency Brivo adds at delay 0 (packet arrival to
// socket write, p50 and p99). Linux only (fork/exec, /proc).
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "media/flv.h"
#include "relay/relay.h"
#include "relay/status.h"
#include "rtmp/rtmp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brivo;

namespace {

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
  void kill() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool waitPort(int port, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// CPU seconds (user + system) of a running process, from /proc.
double procCpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rp = all.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream f(all.substr(rp + 2));
  std::string tok;
  std::vector<std::string> v;
  while (f >> tok) v.push_back(tok);
  if (v.size() < 13) return 0;
  return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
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

Proc publish(const fs::path& src, const std::string& url, bool realtime, const fs::path& log) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  if (realtime) a.push_back("-re");
  for (const char* x : {"-i"}) a.push_back(x);
  a.push_back(src.string());
  for (const char* x : {"-c", "copy", "-f", "flv"}) a.push_back(x);
  a.push_back(url);
  return Proc(a, log);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Counts the payload bytes the buffer hands to the highlights ring (every
// packet pushed while the switch is on).
class CountingRing : public relay::HighlightRing {
 public:
  void push(const media::PacketPtr& p) override { bytes += p->payload ? p->payload->size() : 0; }
  std::atomic<std::size_t> bytes{0};
};

struct BrivoUnderTest {
  relay::StatusValues st;
  ConfigStore cfg;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<CountingRing> ring = std::make_shared<CountingRing>();
  std::mutex latMu;
  std::vector<double> latUs;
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
    relay::RelayDeps d;
    d.status = &st;
    d.config = [this] { return cfg.get(); };
    d.log = log;
    d.ring = ring;
    d.onLiveWritten = [this](const media::Packet& p, Clock::TimePoint at) {
      std::lock_guard lk(latMu);
      latUs.push_back(std::chrono::duration<double, std::micro>(at - p.recvAt).count());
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
  bool waitClosed(size_t n) {
    for (int i = 0; i < 600; ++i) {
      if (log->count("OBS déconnecté") >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

double streamSeconds(const fs::path& src) {
  std::ifstream in(src, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  media::FlvTagReader r(data);
  if (!r.start()) return 0;
  media::FlvTag t;
  std::uint32_t last = 0;
  while (r.next(t)) last = std::max(last, t.timestamp);
  return last / 1000.0;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "brivo-relay-bench";
  fs::create_directories(dir);
  const fs::path src = dir / "src-1080p60-6M-20s.flv";
  if (!fs::exists(src)) {
    fmt::print(stderr, "relay_bench: encoding the 1080p60 source once ({})...\n", src.string());
    Proc enc({"ffmpeg",
              "-hide_banner",
              "-loglevel",
              "error",
              "-nostdin",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=1920x1080:rate=60",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440:sample_rate=48000",
              "-t",
              "20",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-b:v",
              "6M",
              "-maxrate",
              "6M",
              "-bufsize",
              "12M",
              "-g",
              "120",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-b:a",
              "160k",
              "-f",
              "flv",
              (dir / "src.part.flv").string()},
             dir / "encode.log");
    int code = 0;
    enc.waitCpu(&code);
    if (code != 0) {
      fmt::print("relay_bench: could not encode the source (see {})\n",
                 (dir / "encode.log").string());
      return 1;
    }
    fs::rename(dir / "src.part.flv", src);
  }
  const double secs = streamSeconds(src);
  const double mbits = static_cast<double>(fs::file_size(src)) * 8 / 1e6 / secs;
  fmt::print("relay_source: 1920x1080 60 fps, {:.1f} s, {:.2f} Mbit/s\n", secs, mbits);

  // The sink standing in for Twitch.
  const int sinkPort = freePort();
  Proc sink = startNginx(dir / "sink",
                         nginxConf(dir / "sink", sinkPort, "    application app { live on; }\n"));
  if (!waitPort(sinkPort, 20s)) {
    fmt::print("relay_bench: nginx sink did not start\n");
    return 1;
  }

  // 1. Brivo at delay 0, real time.
  BrivoUnderTest b(sinkPort);
  const double rss0 = statusBytes("VmRSS");
  resetPeakRss();
  double c0 = selfCpu();
  {
    Proc pub = publish(src, fmt::format("rtmp://127.0.0.1:{}/live/obs", b.port), true,
                       dir / "pub-brivo.log");
    pub.waitCpu();
  }
  b.waitClosed(1);
  const double brivoCpu = selfCpu() - c0;
  const double hwm0 = statusBytes("VmHWM");
  std::vector<double> lat;
  {
    std::lock_guard lk(b.latMu);
    lat = b.latUs;
  }

  // 2. ffmpeg -c copy.
  double ffCpu = 0;
  {
    const int p = freePort();
    Proc ff({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-listen", "1", "-i",
             fmt::format("rtmp://127.0.0.1:{}/live/obs", p), "-c", "copy", "-f", "flv",
             fmt::format("rtmp://127.0.0.1:{}/app/ffcopy", sinkPort)},
            dir / "ffcopy.log");
    std::this_thread::sleep_for(
        1500ms);  // ffmpeg's listening input cannot be probed without being consumed
    Proc pub =
        publish(src, fmt::format("rtmp://127.0.0.1:{}/live/obs", p), true, dir / "pub-ffmpeg.log");
    pub.waitCpu();
    ffCpu = ff.waitCpu();
  }

  // 3. nginx-rtmp push relay.
  double ngCpu = 0;
  {
    const int p = freePort();
    Proc ng =
        startNginx(dir / "push", nginxConf(dir / "push", p,
                                           fmt::format("    application live {{ live on; push "
                                                       "rtmp://127.0.0.1:{}/app/nginxpush; }}\n",
                                                       sinkPort)));
    if (waitPort(p, 20s)) {
      const double n0 = procCpu(ng.pid);
      Proc pub =
          publish(src, fmt::format("rtmp://127.0.0.1:{}/live/obs", p), true, dir / "pub-nginx.log");
      pub.waitCpu();
      std::this_thread::sleep_for(1s);  // let the push drain
      ngCpu = procCpu(ng.pid) - n0;
    }
  }

  // 4. Brivo holding a 60 s delay: the whole stream, pushed as fast as
  // ffmpeg can, stays buffered.
  b.st.delayNs = 60'000'000'000;
  b.st.stHighlightsEnabled = true;  // the counting ring measures the bytes pushed
  const double rssBefore = statusBytes("VmRSS");
  resetPeakRss();
  {
    Proc pub = publish(src, fmt::format("rtmp://127.0.0.1:{}/live/obs", b.port), false,
                       dir / "pub-held.log");
    pub.waitCpu();
  }
  b.waitClosed(2);
  const double hwm60 = statusBytes("VmHWM");
  const double buffered = static_cast<double>(b.ring->bytes.load());

  auto perMin = [&](double cpu) { return cpu / secs * 60.0; };
  const double bm = perMin(brivoCpu), fm = perMin(ffCpu), nm = perMin(ngCpu);
  constexpr double MiB = 1024.0 * 1024.0;
  fmt::print("relay_cpu_brivo_s_per_min_of_stream: {:.3f}\n", bm);
  fmt::print("relay_cpu_ffmpeg_copy_s_per_min_of_stream: {:.3f}\n", fm);
  fmt::print("relay_cpu_nginx_push_s_per_min_of_stream: {:.3f}\n", nm);
  fmt::print("relay_cpu_ratio_brivo_to_ffmpeg_copy: {:.2f}\n", fm > 0 ? bm / fm : 0);
  fmt::print("relay_cpu_ratio_brivo_to_nginx_push: {:.2f}\n", nm > 0 ? bm / nm : 0);
  fmt::print("relay_rss_peak_delay0_mib: {:.1f} (baseline {:.1f})\n", hwm0 / MiB, rss0 / MiB);
  fmt::print("relay_rss_peak_delay60_mib: {:.1f} (baseline {:.1f})\n", hwm60 / MiB,
             rssBefore / MiB);
  fmt::print("relay_buffered_payload_delay60_mib: {:.1f}\n", buffered / MiB);
  fmt::print("relay_rss_over_buffered_payload_pct: {:.1f}\n",
             buffered > 0 ? ((hwm60 - rssBefore) - buffered) / buffered * 100.0 : 0);
  fmt::print("relay_added_latency_delay0_p50_us: {:.0f}\n", percentile(lat, 0.50));
  fmt::print("relay_added_latency_delay0_p99_us: {:.0f}\n", percentile(lat, 0.99));
  fmt::print("relay_latency_samples: {}\n", lat.size());
  return 0;
}

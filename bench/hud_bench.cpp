// HUD broadcast under game-state posts: a real HUD server on loopback, a
// poster replaying an observer capture (at the game's 50 ms rhythm, or as
// fast as it can), and 1, 10 or 50 event-stream readers.
//
// Counters: posts_per_s (sustained), server_cpu_us_per_post (process CPU
// minus the poster's and the readers' own threads), p50/p99 time from the
// start of a post to its frame reaching the last reader, dropped frames.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "hud/server.h"

using namespace brivo;
using namespace brivo::hud;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Goes both to the Hud constructor and into the auth.token field of each posted body, so the two
// sides agree.
constexpr const char* kToken = "BenchToken123";

// CLOCK_THREAD_CPUTIME_ID measures the calling thread, so a thread's own figure has to be sampled
// from inside that thread; CLOCK_PROCESS_CPUTIME_ID covers them all.
double cpuSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string observerCapture() {
  const char* env = std::getenv("BRIVO_FIXTURES");
  // Default: the repository's own fixtures (bench/../tests/fixtures).
  fs::path p =
      env ? fs::path(env) : fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";
  std::ifstream in(p / "gsi" / "csgo-observer-14-allplayers-bomb-carried.json");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // With exceptions off, a missing or malformed capture yields a discarded value, and a minimal
  // map-only state takes its place.
  json j = json::parse(s, nullptr, false);
  if (j.is_discarded()) j = json{{"map", {{"name", "de_mirage"}}}};
  j["auth"] = {{"token", kToken}};
  // A placeholder that BM_HudBroadcast replaces for each post. dump() without indentation writes
  // it as the seven characters "seq":0, which the search and the splice there rely on.
  j["seq"] = 0;
  return j.dump();
}

// Reads one /events stream and stamps the arrival of each sequence number.
class Reader {
 public:
  // One slot more than maxSeq lets a sequence number index directly; 0 in a slot means not arrived
  // yet.
  Reader(int port, size_t maxSeq) : arrivals_(maxSeq + 1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    // Started in the constructor body, once all members are initialised, since run() uses those
    // declared after th_ too.
    th_ = std::thread([this] { run(); });
  }
  // The shutdown wakes a recv blocked in run(), so the join can finish. The descriptor is closed
  // only after that, while no thread uses it any more.
  ~Reader() {
    ::shutdown(fd_, SHUT_RDWR);
    if (th_.joinable()) th_.join();
    ::close(fd_);
  }
  bool seen(size_t seq) const { return arrivals_[seq].load() != 0; }
  int64_t arrival(size_t seq) const { return arrivals_[seq].load(); }
  double cpu() const { return cpu_.load(); }
  size_t lastSeq() const { return last_.load(); }

 private:
  void run() {
    std::string buf;
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      // One stamp per recv, taken before parsing: frames completed by the same chunk share it, and
      // the parsing time stays out of the latency.
      auto now = Clock::now().time_since_epoch().count();
      buf.append(chunk, size_t(n));
      // Every frame ends with "\n\n"; the sequence number is in it.
      size_t end;
      // A frame cut by the chunk boundary stays in buf until the rest of it arrives.
      while ((end = buf.find("\n\n")) != std::string::npos) {
        // Earlier frames are already erased, so searching backwards from the end of this one
        // cannot match an older number. The 6 below skips "seq": itself.
        auto pos = buf.rfind("\"seq\":", end);
        if (pos != std::string::npos) {
          size_t seq = std::strtoul(buf.c_str() + pos + 6, nullptr, 10);
          // Only the first arrival counts; a repeated number keeps its stamp, and one beyond the
          // table is ignored.
          if (seq < arrivals_.size() && arrivals_[seq].load() == 0) arrivals_[seq] = now;
          // A separate load and store is enough because this thread is the only writer.
          last_ = std::max(last_.load(), seq);
        }
        buf.erase(0, end + 2);
      }
      cpu_ = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    }
    cpu_ = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  }
  int fd_ = -1;
  std::thread th_;
  std::vector<std::atomic<int64_t>> arrivals_;
  std::atomic<double> cpu_{0};
  std::atomic<size_t> last_{0};
};

// Game posts on one kept-alive connection, each answer read before the next
// post (what the game does).
class Poster {
 public:
  explicit Poster(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Setting the variable to any value, even an empty one, leaves Nagle's algorithm on.
    int on = std::getenv("BRIVO_BENCH_NAGLE") == nullptr ? 1 : 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Poster() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The answer's status, 0 when the connection failed.
  int post(const std::string& body) {
    if (fd_ < 0) return 0;
    std::string req =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // send may take only part of the request, so the rest is sent from the new offset.
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      off += size_t(n);
    }
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    // Skips the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    int status = std::atoi(in_.c_str() + 9);
    size_t len = 0;
    // The p < end test accepts the header only before the blank line, not a match in the body;
    // without one the length stays 0.
    if (auto p = in_.find("Content-Length: "); p != std::string::npos && p < end)
      len = std::strtoul(in_.c_str() + p + 16, nullptr, 10);
    while (in_.size() < end + 4 + len)
      if (!fill()) return 0;
    // Removes exactly this answer: headers ending at 100 with a 2-byte body take 106 bytes.
    // Leaving any behind would make the next post read a stale status.
    in_.erase(0, end + 4 + len);
    return status;
  }

 private:
  bool fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string in_;
};

void BM_HudBroadcast(benchmark::State& state) {
  const size_t clients = size_t(state.range(0));
  const auto interval = std::chrono::milliseconds(state.range(1));
  const size_t maxPosts = 100000;

  fs::path dir = fs::temp_directory_path() / ("brivo-hud-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Hud hud(kToken, makeNullLogger());
  HudServerOptions o;
  o.hudDir = dir;
  o.maxEventClients = 64;
  web::Routes routes;
  registerHudRoutes(routes, hud, o);
  auto server = makeHudServer(std::move(routes), 0, makeNullLogger(), o);
  if (!server->start()) {
    state.SkipWithError("bind");
    return;
  }
  int port = server->port();
  std::vector<std::unique_ptr<Reader>> readers;
  for (size_t i = 0; i < clients; ++i) readers.push_back(std::make_unique<Reader>(port, maxPosts));
  // Every stream must be registered before the first post, or its reader would miss the early
  // frames.
  while (hud.events().clientCount() < clients)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::string body = observerCapture();
  auto seqPos = body.find("\"seq\":0");
  Poster cli(port);
  std::vector<int64_t> sent(maxPosts + 1, 0);
  size_t seq = 0;

  // The baselines come after the setup, so its CPU time is left out. This thread is the poster,
  // hence the thread clock below.
  double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  double poster0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  std::vector<double> reader0;
  for (auto& r : readers) reader0.push_back(r->cpu());
  auto start = Clock::now();
  auto next = start;
  for (auto _ : state) {
    if (++seq > maxPosts) break;
    // For post 12, "seq":0 becomes "seq":12. The body is built before the stamp, so its cost is
    // not in the latency.
    std::string b =
        body.substr(0, seqPos) + "\"seq\":" + std::to_string(seq) + body.substr(seqPos + 7);
    sent[seq] = Clock::now().time_since_epoch().count();
    if (cli.post(b) != 200) {
      state.SkipWithError("post refused");
      break;
    }
    if (interval.count() > 0) {
      // Advances from the schedule, not from now: after an 8 ms post the sleep is 42 ms, and
      // delays do not add up.
      next += interval;
      std::this_thread::sleep_until(next);
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double posterCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - poster0;

  // Let the readers catch up with the last post (or give up after 5 s).
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // The deadline is shared, so the wait is about 5 s for all readers together, not for each.
  for (auto& r : readers)
    while (r->lastSeq() < seq && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double readersCpu = 0;
  for (size_t i = 0; i < readers.size(); ++i) readersCpu += readers[i]->cpu() - reader0[i];
  double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - posterCpu - readersCpu;

  std::vector<double> lat;
  // A post that some reader missed gives no sample; the others are timed to their slowest reader.
  for (size_t s = 1; s <= seq && s <= maxPosts; ++s) {
    int64_t lastArrival = 0;
    bool all = true;
    for (auto& r : readers) {
      if (!r->seen(s)) {
        all = false;
        break;
      }
      lastArrival = std::max(lastArrival, r->arrival(s));
    }
    if (all) lat.push_back(double(lastArrival - sent[s]) / 1e3);  // microseconds
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    // With 100 sorted samples, p50 reads index 50 and p99 index 99; the min keeps the index inside
    // the vector.
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * double(lat.size())))];
  };
  state.counters["posts_per_s"] = double(seq) / elapsed;
  state.counters["server_cpu_us_per_post"] = cpu / double(seq) * 1e6;
  state.counters["p50_post_to_last_client_us"] = pct(0.50);
  state.counters["p99_post_to_last_client_us"] = pct(0.99);
  state.counters["frames_dropped"] = double(hud.events().droppedFrames());
  state.counters["posts_seen_by_all"] = double(lat.size());
  state.counters["payload_bytes"] = double(hud.payload()->size());

  // Destroying the readers closes their streams and joins their threads before the server stops.
  readers.clear();
  server->stop();
  fs::remove_all(dir);
}

}  // namespace

// {clients, ms between posts}: 50 ms is the game's fastest rhythm, 0 is as
// fast as one poster can go.
BENCHMARK(BM_HudBroadcast)
    ->Args({1, 50})
    ->Args({10, 50})
    ->Args({50, 50})
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// An interval of 0 skips the sleep, so posts run back to back; 2000 of them stay well under
// maxPosts.
BENCHMARK(BM_HudBroadcast)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

/*
 * Runs nginx, openssl, ffmpeg and ffprobe as child processes and the relay server on a thread of
 * its own, so that a test can push a clip through the relay and examine what nginx recorded. A
 * clip is encoded to FLV, published to the relay's URL, and the recording is then read back tag by
 * tag or judged through ffprobe. Both peers listen on loopback ports chosen at run time. Tests
 * follow progress by polling logs until a deadline, and failures come back as false or empty
 * results that the caller has to check.
 */
#include "e2e_support.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "media/flv.h"
#include "platform/process.h"

namespace brivo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
platform::ProcessOptions timeoutOpts(int seconds) {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(seconds);
  return o;
}
}  // namespace

// ---------------------------------------------------------------- nginx

FakeTwitch::FakeTwitch(bool tlsFront) : tls_(tlsFront) {
  // Chosen once and written into the configuration, so a stop() followed by start() comes back on
  // the same port.
  port_ = freePort();
  fs::create_directories(recordDir());
  if (tls_) {
    auto r = platform::runProcess(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         (dir_ / "key.pem").string(), "-out", certFile().string(), "-days", "2", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
        timeoutOpts(60));
    // Leaves before the configuration is written and nginx is started: ok_ stays false and
    // tlsPort_ stays 0, so a test has to check ok() first.
    if (!r.ok() || r->exitCode != 0) return;
    tlsPort_ = freePort();
    while (tlsPort_ == port_) tlsPort_ = freePort();
  }
  // nginx accepts load_module only ahead of the blocks such as events, so these lines must open
  // the file.
  std::string conf = "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n";
  if (tls_) conf += "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
  // With daemon and master_process off, nginx stays the one process that child_ started, so
  // killing it ends the server. Doubled braces are fmt's escape for a literal brace. record_unique
  // off keeps timestamps out of file names, which recording(name) relies on.
  conf += fmt::format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "error_log {0}/error.log info;\npid {0}/nginx.pid;\n"
      "events {{ worker_connections 64; }}\n"
      "rtmp {{\n  server {{\n    listen 127.0.0.1:{1};\n    chunk_size 4096;\n"
      "    application app {{\n      live on;\n      record all;\n      record_path {2};\n"
      "      record_unique off;\n    }}\n  }}\n}}\n",
      dir_.path().string(), port_, recordDir().string());
  if (tls_) {
    // TLS ends here and the plain bytes go on to the RTMP port. The certificate names only
    // localhost, so a client that checks host names must dial that name, not 127.0.0.1.
    conf += fmt::format(
        "stream {{\n  server {{\n    listen 127.0.0.1:{0} ssl;\n    ssl_certificate {1};\n"
        "    ssl_certificate_key {2};\n    proxy_pass 127.0.0.1:{3};\n  }}\n}}\n",
        tlsPort_, certFile().string(), (dir_ / "key.pem").string(), port_);
  }
  writeText(dir_ / "nginx.conf", conf);
  start();
}

// The body runs before any member is destroyed, so nginx is killed while dir_ still exists.
FakeTwitch::~FakeTwitch() { stop(); }

bool FakeTwitch::start() {
  // The -e option sends messages from before the configuration is read to the same error.log that
  // log() and logCount() read.
  child_ = Child({"nginx", "-p", dir_.path().string(), "-e", (dir_ / "error.log").string(), "-c",
                  (dir_ / "nginx.conf").string()},
                 dir_ / "stderr.log");
  // The TLS port is tried only once the RTMP port answers, so a failed start takes about 20 s, or
  // up to 40 s when only the second wait fails.
  ok_ = waitForPort(port_, 20s) && (!tls_ || waitForPort(tlsPort_, 20s));
  return ok_;
}

void FakeTwitch::stop() {
  child_.kill();
  ok_ = false;
}

std::string FakeTwitch::log() const {
  return readText(dir_ / "stderr.log") + readText(dir_ / "error.log");
}

// Counts lines, not occurrences: a line holding the needle twice adds one. nginx appends to
// error.log, so counts carry on across a restart.
int FakeTwitch::logCount(const std::string& needle) const {
  std::istringstream in(readText(dir_ / "error.log"));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Succeeds on n or more matches. The deadline is tested before the log is read, so a zero timeout
// returns false without looking.
bool FakeTwitch::waitLogCount(const std::string& needle, int n,
                              std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (logCount(needle) >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ---------------------------------------------------------------- Brivo

BrivoRelay::BrivoRelay(Config cfg, relay::RelayDeps extra)
    : cfg_(std::move(cfg)), log_(std::make_shared<MemoryLogger>()) {
  // Whatever the caller set in extra for status, config, log and the two dial timeouts is
  // overwritten below; its other fields pass through.
  relay::RelayDeps d = std::move(extra);
  d.status = &st_;
  // Reads the store at each call, so a change made through config() reaches later calls.
  d.config = [this] { return cfg_.get(); };
  d.log = log_;
  d.dial.timeout = 5s;
  d.dial.writeTimeout = 5s;
  namespace ip = boost::asio::ip;
  // Port 0 lets the system pick a free one. This constructor also binds and listens, so the number
  // is known before the thread starts.
  ip::tcp::acceptor acc(io_, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  port_ = acc.local_endpoint().port();
  server_ = std::make_unique<rtmp::Server>(relay::makeHandlerFactory(std::move(d)), log_);
  thread_ = std::thread([this, a = std::move(acc)]() mutable {
    (void)server_->serve(std::move(a));
    // Ends the wait below at once if serve() returns early, instead of letting it run for 10 s.
    serveEnded_ = true;
  });
  // On Windows serve() closes the listening socket and binds the port again:
  // a peer that dialled in between would be reset. Let it listen first.
  eventually([this] { return server_->port() != 0 || serveEnded_.load(); }, 10s);
}

BrivoRelay::~BrivoRelay() {
  // stop() has to come first, since join() waits for serve() to return. The thread uses server_
  // and serveEnded_, so it must be finished before the members go.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string BrivoRelay::url(const std::string& name) const {
  return fmt::format("rtmp://127.0.0.1:{}/live/{}", port_, name);
}

bool BrivoRelay::waitLog(const std::string& needle, std::chrono::milliseconds timeout,
                         size_t count) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (log_->count(needle) >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---------------------------------------------------------------- media

bool makeTestFlv(const fs::path& out, double seconds, int gop, const std::string& videoSource) {
  // Equal -g and -keyint_min with scene-cut detection off put keyframes at exact intervals: at 30
  // fps and gop 60, a 5 s clip has them at frames 0, 60 and 120. Both sources are endless, so -t
  // sets the length.
  auto r = platform::runProcess({"ffmpeg",
                                 "-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 videoSource,
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:sample_rate=48000",
                                 "-t",
                                 fmt::format("{}", seconds),
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-g",
                                 std::to_string(gop),
                                 "-keyint_min",
                                 std::to_string(gop),
                                 "-sc_threshold",
                                 "0",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-c:a",
                                 "aac",
                                 "-b:a",
                                 "64k",
                                 "-f",
                                 "flv",
                                 out.string()},
                                timeoutOpts(120));
  return r.ok() && r->exitCode == 0 && fs::exists(out);
}

// Returns while ffmpeg is still sending; the caller holds the Child. Stream copy keeps the encoded
// frames as they are in the file, so they can be compared with a recording.
Child publishFile(const fs::path& file, const std::string& url, const fs::path& log) {
  return Child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", file.string(), "-c",
                "copy", "-f", "flv", url},
               log);
}

std::vector<FlvTagCopy> readTags(const fs::path& file) {
  std::vector<FlvTagCopy> tags;
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  media::FlvTagReader r(data);
  if (!r.start()) return tags;
  media::FlvTag t;
  // Bodies are copied because data is gone once the function returns. If next() stops early, the
  // tags read so far are still returned.
  while (r.next(t))
    tags.push_back({t.type, t.timestamp, std::vector<std::uint8_t>(t.body.begin(), t.body.end())});
  return tags;
}

bool decodesToEnd(const fs::path& file, std::string* why) {
  auto r = platform::runProcess(
      {"ffprobe", "-v", "error", "-count_frames", "-count_packets", "-select_streams", "v:0",
       "-show_entries", "stream=nb_read_frames,nb_read_packets", "-of", "csv=p=0", file.string()},
      timeoutOpts(120));
  if (!r.ok()) {
    if (why) *why = r.error().message();
    return false;
  }
  // Filled before the verdict, so it holds ffprobe's output on success too.
  if (why) *why = r->output;
  // One line "frames,packets" and nothing else.
  std::string out = r->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  auto comma = out.find(',');
  if (r->exitCode != 0 || out.find('\n') != std::string::npos || comma == std::string::npos)
    return false;
  // atol gives 0 for text that is no number, which the frames test then rejects. Two packets may
  // lack a frame: "150,152" passes, "150,153" does not.
  long frames = std::atol(out.substr(0, comma).c_str()),
       packets = std::atol(out.substr(comma + 1).c_str());
  // The decoder may hold back nothing at the end; the end-of-sequence tag is a
  // packet without a frame.
  return frames > 0 && frames + 2 >= packets;
}

// Uses decoding times, which is also what FLV tag timestamps hold. The list is empty if ffprobe
// could not be run.
std::vector<long> probeVideoTimestamps(const fs::path& file) {
  std::vector<long> ts;
  auto r =
      platform::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=dts_time", "-of", "csv=p=0", file.string()},
                           timeoutOpts(120));
  if (!r.ok()) return ts;
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "N/A") continue;
    // Rounds because the product can fall just under a whole millisecond; "0.033000" gives 33.
    ts.push_back(std::lround(std::stod(line) * 1000));
  }
  return ts;
}

}  // namespace brivo::test

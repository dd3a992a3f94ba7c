/*
 * Surrounds an in-process relay with real nginx, ffmpeg and ffprobe processes, so tests can push
 * RTMP through it and measure what comes out. Synthetic FLV input is encoded first, then published
 * to the relay, whose server runs on its own thread and shares its counters, drains and logger
 * with the wait helpers. An nginx RTMP application or a listening ffmpeg takes a stream at the far
 * end and writes it to disk. The probe functions then read such files back as tags, timestamps,
 * durations or the frame numbers painted into the picture. Waiting is done by polling with a
 * deadline, and failures show up as false or empty results.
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
  // The config names this directory as record_path, so it is made before nginx can start.
  fs::create_directories(recordDir());
  if (tls_) {
    // A self-signed certificate: a client has to be given certFile() as its trust anchor and
    // connect as localhost, the one name in it. -nodes leaves the key without a passphrase, so
    // nginx can load it unattended.
    auto r = platform::runProcess(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         (dir_ / "key.pem").string(), "-out", certFile().string(), "-days", "2", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
        timeoutOpts(60));
    // Without a certificate the constructor ends here: no port is chosen, nginx is not launched
    // and ok_ keeps its initial value.
    if (!r.ok() || r->exitCode != 0) return;
  }
  // nginx cannot take port 0: ports are chosen here, and chosen again when
  // one was taken before nginx bound it.
  auto ports = startOnFreePorts(
      tls_ ? 2 : 1, child_,
      [this](const std::vector<int>& p) {
        // Each attempt may bring different ports, so they are stored first, then written to the
        // config, and only then is nginx launched to read it.
        port_ = p[0];
        if (tls_) tlsPort_ = p[1];
        writeConfig();
        launch();
      },
      20s);
  ok_ = !ports.empty();
}

// Builds nginx.conf from port_ and tlsPort_, which must be set before the call. Doubled braces are
// fmt escapes for single ones. With daemon and master_process off, nginx stays one foreground
// process, so child_ is the very process that holds the ports and the one that kill() ends.
void FakeTwitch::writeConfig() {
  std::string conf = "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n";
  if (tls_) conf += "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
  conf += fmt::format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "error_log {0}/error.log info;\npid {0}/nginx.pid;\n"
      "events {{ worker_connections 64; }}\n"
      "rtmp {{\n  server {{\n    listen 127.0.0.1:{1};\n    chunk_size 4096;\n"
      "    application app {{\n      live on;\n      record all;\n      record_path {2};\n"
      "      record_unique off;\n    }}\n  }}\n}}\n",
      dir_.path().string(), port_, recordDir().string());
  // The stream block ends TLS on tlsPort_ and passes plain RTMP on to port_, so both ways in reach
  // the same recording application.
  if (tls_) {
    conf += fmt::format(
        "stream {{\n  server {{\n    listen 127.0.0.1:{0} ssl;\n    ssl_certificate {1};\n"
        "    ssl_certificate_key {2};\n    proxy_pass 127.0.0.1:{3};\n  }}\n}}\n",
        tlsPort_, certFile().string(), (dir_ / "key.pem").string(), port_);
  }
  writeText(dir_ / "nginx.conf", conf);
}

FakeTwitch::~FakeTwitch() { stop(); }

void FakeTwitch::launch() {
  // -e names the error log before the config is read, so early complaints land there too. What
  // nginx prints goes to stderr.log, and log() joins the two.
  child_ = Child({"nginx", "-p", dir_.path().string(), "-e", (dir_ / "error.log").string(), "-c",
                  (dir_ / "nginx.conf").string()},
                 dir_ / "stderr.log");
}

// Brings nginx back after stop() with the nginx.conf already on disk, so it relies on the
// constructor having got as far as writing one.
bool FakeTwitch::start() {
  // Again on the same ports (Brivo was told them): ready only once nginx
  // itself holds them.
  launch();
  // The wait also ends when nginx exits early, for example because a port is taken. The running()
  // check after it tells that case from success, without sitting out the 20 seconds.
  ok_ = eventually(
            [this] {
              return !child_.running() ||
                     (child_.listensOn(port_) && (!tls_ || child_.listensOn(tlsPort_)));
            },
            20s) &&
        child_.running();
  return ok_;
}

// Only the process goes away: the ports, the config and the recordings stay, which is what lets
// start() resume at the same address.
void FakeTwitch::stop() {
  child_.kill();
  ok_ = false;
}

std::string FakeTwitch::log() const {
  return readText(dir_ / "stderr.log") + readText(dir_ / "error.log");
}

// Counts matching lines, not matches: a line holding the needle twice adds one. nginx appends to
// its error log, so lines from before a stop() and start() are still counted.
int FakeTwitch::logCount(const std::string& needle) const {
  std::istringstream in(readText(dir_ / "error.log"));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Succeeds on n or more lines, so after a restart n has to include the earlier ones. The deadline
// is tested before the log is read, so a zero timeout returns false without looking.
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
  // The caller's dependencies are the base. The status, config, log, drains and dial timeouts set
  // below replace whatever was passed in for them, because the wait helpers watch these same
  // objects.
  relay::RelayDeps d = std::move(extra);
  d.status = &st_;
  // The relay asks through this callback, so it reads cfg_ at the time of each call. It captures
  // this, so the object must outlive the server's use of it.
  d.config = [this] { return cfg_.get(); };
  d.log = log_;
  d.drains = drains_;
  d.dial.timeout = 5s;
  d.dial.writeTimeout = 5s;
  namespace ip = boost::asio::ip;
  // Port 0 lets the system pick a free port, and the acceptor is already bound when the number is
  // read. The port must be read before the acceptor is moved into the thread.
  ip::tcp::acceptor acc(io_, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  port_ = acc.local_endpoint().port();
  server_ = std::make_unique<rtmp::Server>(relay::makeHandlerFactory(std::move(d)), log_);
  thread_ = std::thread([this, a = std::move(acc)]() mutable {
    (void)server_->serve(std::move(a));
    // Set when serve() returns for whatever reason, so that the wait below does not run its full
    // 10 seconds if serving ended at once.
    serveEnded_ = true;
  });
  // On Windows serve() closes the listening socket and binds the port again:
  // a peer that dialled in between would be reset. Let it listen first.
  eventually([this] { return server_->port() != 0 || serveEnded_.load(); }, 10s);
}

BrivoRelay::~BrivoRelay() {
  // stop() has to come before join(): the thread sits in serve() until then, and join() would not
  // return.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Zero active drains satisfies this at once, so wait for received frames first. Called before a
// drain is registered, it would return true with nothing aired.
bool BrivoRelay::waitAired(std::chrono::milliseconds timeout) const {
  return eventually([this] { return drains_->active() == 0; }, timeout);
}

// Compares with at least n, since the counter can pass n between two polls.
bool BrivoRelay::waitFramesReceived(std::int64_t n, std::chrono::milliseconds timeout) {
  return eventually([&] { return st_.framesReceived.load() >= n; }, timeout);
}

bool BrivoRelay::waitFramesAired(std::int64_t n, std::chrono::milliseconds timeout) {
  return eventually([&] { return st_.framesAired.load() >= n; }, timeout);
}

std::string BrivoRelay::url(const std::string& name) const {
  return fmt::format("rtmp://127.0.0.1:{}/live/{}", port_, name);
}

// Looks at the logger in memory every 20 ms for at least count matches. As in waitLogCount(), a
// zero timeout returns false without a look.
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
  // Equal -g and -keyint_min with scene cuts off put a keyframe exactly every gop frames: gop 30
  // on a 30 fps source gives one per second. The generated sources have no end of their own, so -t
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

// -re sends at the file's own pace, like a live source, and -c copy keeps the encoded frames as
// they are. The returned Child is still running and belongs to the caller.
Child publishFile(const fs::path& file, const std::string& url, const fs::path& log) {
  return Child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", file.string(), "-c",
                "copy", "-f", "flv", url},
               log);
}

// Returned tags own copies of their bodies, so they do not depend on the local buffer. If the
// reader stops part-way, the tags read so far are still returned.
std::vector<FlvTagCopy> readTags(const fs::path& file) {
  std::vector<FlvTagCopy> tags;
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  media::FlvTagReader r(data);
  if (!r.start()) return tags;
  media::FlvTag t;
  while (r.next(t))
    tags.push_back({t.type, t.timestamp, std::vector<std::uint8_t>(t.body.begin(), t.body.end())});
  return tags;
}

// Decodes the whole first video stream and compares frames with packets.
bool decodesToEnd(const fs::path& file, std::string* why) {
  auto r = platform::runProcess(
      {"ffprobe", "-v", "error", "-count_frames", "-count_packets", "-select_streams", "v:0",
       "-show_entries", "stream=nb_read_frames,nb_read_packets", "-of", "csv=p=0", file.string()},
      timeoutOpts(120));
  if (!r.ok()) {
    if (why) *why = r.error().message();
    return false;
  }
  // Filled before the verdict, so why holds ffprobe's output on success as well.
  if (why) *why = r->output;
  // One line "frames,packets" and nothing else.
  std::string out = r->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  auto comma = out.find(',');
  if (r->exitCode != 0 || out.find('\n') != std::string::npos || comma == std::string::npos)
    return false;
  // "300,302" passes and "300,303" fails. atol turns text such as "N/A" into 0, so an unknown
  // frame count fails too.
  long frames = std::atol(out.substr(0, comma).c_str()),
       packets = std::atol(out.substr(comma + 1).c_str());
  // The decoder may hold back nothing at the end; the end-of-sequence tag is a
  // packet without a frame.
  return frames > 0 && frames + 2 >= packets;
}

// Decode times in milliseconds, in file order, one for each video packet that has a time. An empty
// result can mean that ffprobe could not be run.
std::vector<long> probeVideoTimestamps(const fs::path& file) {
  std::vector<long> ts;
  auto r =
      platform::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=dts_time", "-of", "csv=p=0", file.string()},
                           timeoutOpts(120));
  if (!r.ok()) return ts;
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) {
    // "0.033000", "0.033000," (side data follows), "N/A" or a side-data line.
    char* end = nullptr;
    const double v = std::strtod(line.c_str(), &end);
    // The number must be followed by the line's end or a comma. Otherwise a side-data line that
    // merely starts with digits would pass as a timestamp.
    if (end == line.c_str() || (*end != '\0' && *end != ',')) continue;
    // "0.033000" becomes 33. Rounding matters because a product just under 33 would be cut to 32.
    ts.push_back(std::lround(v * 1000));
  }
  return ts;
}

// ---------------------------------------------------------------- barcodes

namespace {
// Cells per barcode row. 16 cells of 20 pixels fill the 320 pixel width, so this must agree with
// the 20 in makeBarcodeFlv(). Frame numbers up to 65535 fit, about 18 minutes at 60 fps.
constexpr int kBits = 16;

}  // namespace

bool makeBarcodeFlv(const fs::path& out, double seconds) {
  // Gives bit floor(X/20) of frame number N, lowest bit leftmost. Frame 5 is binary 101, so cells
  // 0 and 2 are white and the rest black.
  const std::string bit = "mod(floor(N/pow(2,floor(X/20))),2)";
  // Luma rows 0 to 59 carry the bits and rows 60 to 119 their inverse, so a reader can tell a
  // damaged cell from a real value. The single quotes keep the commas inside the expressions from
  // splitting the filter chain.
  const std::string vf =
      "format=yuv420p,geq=lum='if(lt(Y,60),255*" + bit + ",if(lt(Y,120),255*(1-" + bit +
      "),lum(X,Y)))':cb='if(lt(Y,120),128,cb(X,Y))':cr='if(lt(Y,120),128,cr(X,Y))'";
  auto r = platform::runProcess({"ffmpeg",
                                 "-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=size=320x240:rate=60",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:sample_rate=48000",
                                 "-t",
                                 fmt::format("{}", seconds),
                                 "-vf",
                                 vf,
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "veryfast",
                                 "-g",
                                 "120",
                                 "-keyint_min",
                                 "120",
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

// Reads back the numbers painted by makeBarcodeFlv(), one entry per decoded frame in output order,
// with -1 where the bars are unreadable. passthrough matters: ffmpeg would otherwise be free to
// repeat or drop frames to even out the rate, hiding the very gaps being looked for.
std::vector<int> readFrameNumbers(const fs::path& file) {
  std::vector<int> numbers;
  // The intermediate file stays next to the input, and a later call on the same input overwrites
  // it.
  const fs::path raw = file.string() + ".bars";
  auto r = platform::runProcess(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", file.string(), "-an",
       "-fps_mode", "passthrough", "-vf",
       fmt::format("crop=320:120:0:0,scale={}:2:flags=area,format=gray", kBits), "-f", "rawvideo",
       raw.string()},
      timeoutOpts(120));
  if (!r.ok() || r->exitCode != 0) return numbers;
  const std::string d = readText(raw);
  // Area scaling shrinks each 20 by 60 pixel cell to one averaged grey byte, so a frame is 32
  // bytes: 16 for the bits, then 16 for their inverses. An incomplete frame at the end is ignored.
  for (std::size_t f = 0; f + 2 * kBits <= d.size(); f += 2 * kBits) {
    int n = 0;
    bool ok = true;
    for (int k = 0; k < kBits && ok; ++k) {
      const auto top = static_cast<unsigned char>(d[f + k]),
                 bottom = static_cast<unsigned char>(d[f + kBits + k]);
      // The two rows must disagree clearly: 250 over 5 is a one, 5 over 250 a zero, and 130 over
      // 130 neither, which makes the whole frame -1. The wide margins leave room for compression
      // noise.
      const bool one = top > 192 && bottom < 64, zero = top < 64 && bottom > 192;
      ok = one || zero;
      if (one) n |= 1 << k;
    }
    numbers.push_back(ok ? n : -1);
  }
  return numbers;
}

// Presentation times in milliseconds of decoded frames, where probeVideoTimestamps() gives decode
// times of packets. A frame without a time adds no entry, so indexes line up with
// readFrameNumbers() only if every frame has one.
std::vector<long> probeFramePts(const fs::path& file) {
  std::vector<long> ts;
  auto r =
      platform::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "frame=pts_time", "-of", "csv=p=0", file.string()},
                           timeoutOpts(120));
  if (!r.ok()) return ts;
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) {
    // "0.033000" or "0.033000," (a side-data section follows): the time only.
    char* end = nullptr;
    const double v = std::strtod(line.c_str(), &end);
    if (end == line.c_str()) continue;  // "N/A" or nothing
    ts.push_back(std::lround(v * 1000));
  }
  return ts;
}

AvSpan probeAvSpan(const fs::path& file) {
  AvSpan s;
  auto r = platform::runProcess({"ffprobe", "-v", "error", "-show_entries",
                                 "packet=codec_type,pts_time", "-of", "csv=p=0", file.string()},
                                timeoutOpts(120));
  if (!r.ok()) return s;
  std::istringstream in(r->output);
  std::size_t audio = 0;
  // Starting values that any real time replaces. Without a timed video packet hi stays below lo,
  // and s.video keeps its default.
  double lo = 1e18, hi = -1e18;
  for (std::string line; std::getline(in, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::string kind = line.substr(0, comma), t = line.substr(comma + 1);
    if (kind == "audio") ++audio;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (kind == "video" && end != t.c_str()) {
      // Both ends are tracked because packets come in decode order, so with B-frames the last
      // packet need not have the latest time.
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // Assumes AAC at 48 kHz with 1024 samples per packet: 100 packets make about 2.13 seconds. Gaps
  // between packets do not count, so lost audio shortens the result.
  s.audio = double(audio) * 1024.0 / 48000.0;
  // The last frame's own display time is added, assuming 60 fps: times from 0 to 1.983 give 2.0
  // seconds.
  if (hi >= lo) s.video = hi - lo + 1.0 / 60.0;
  return s;
}

FfmpegIngest::FfmpegIngest(const fs::path& out) : out_(out) {
  // ffmpeg's listening input cannot be probed without being consumed: ready
  // once ffmpeg itself holds the port (fresh ports if another took it).
  ok_ = !startOnFreePorts(
             1, child_,
             [this](const std::vector<int>& p) {
               port_ = p[0];
               // -listen 1 turns ffmpeg into an RTMP server for a single connection, so one object
               // records one publish.
               child_ = Child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-listen", "1",
                               "-i", fmt::format("rtmp://127.0.0.1:{}/app/test", port_), "-c",
                               "copy", "-f", "flv", out_.string()},
                              out_.string() + ".log");
             },
             20s)
             .empty();
}

std::string FfmpegIngest::log() const { return readText(out_.string() + ".log"); }

// Only builds the command line; the caller runs it. It encodes live at 30 fps with -g 30, so
// keyframes are at most a second apart.
std::vector<std::string> obsLikePublish(double seconds, const std::string& url,
                                        const std::filesystem::path& progress) {
  std::vector<std::string> argv{"ffmpeg",    "-hide_banner", "-loglevel",
                                "error",     "-re",          "-f",
                                "lavfi",     "-i",           "testsrc2=size=320x180:rate=30",
                                "-f",        "lavfi",        "-i",
                                "sine",      "-t",           fmt::format("{}", seconds),
                                "-c:v",      "libx264",      "-preset",
                                "ultrafast", "-g",           "30",
                                "-c:a",      "aac"};
  // Options must come before the output they belong to, so the url is appended last.
  if (!progress.empty()) argv.insert(argv.end(), {"-progress", progress.string()});
  argv.insert(argv.end(), {"-f", "flv", url});
  return argv;
}

// Seconds of output ffmpeg has reported so far, or 0 when there is no report yet.
double sentSeconds(const std::filesystem::path& progress) {
  const std::string t = readText(progress);
  // ffmpeg keeps adding report blocks to the file, so the last match is the newest. The 12 below
  // skips the key itself, and "out_time_us=2500000" gives 2.5.
  auto at = t.rfind("out_time_us=");
  return at == std::string::npos ? 0 : std::atof(t.c_str() + at + 12) / 1e6;
}

}  // namespace brivo::test

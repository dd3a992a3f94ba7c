#pragma once
// Real peers for the relay's end-to-end tests: nginx-rtmp standing in for
// Twitch (own config in a temporary folder, restartable on the same port,
// recording every publish), Brivo's RTMP server with the relay handler on a
// free loopback port, and ffmpeg/ffprobe helpers.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "relay/relay.h"
#include "relay/status.h"
#include "rtmp/rtmp.h"
#include "support/testsupport.h"

namespace brivo::test {

// nginx-rtmp with application "app", recording into recordDir()/<name>.flv.
class FakeTwitch {
 public:
  explicit FakeTwitch(bool tlsFront = false);
  ~FakeTwitch();
  bool start();  // (re)starts on the same ports; true once it accepts
  void stop();
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  std::filesystem::path recordDir() const { return dir_ / "rec"; }
  std::filesystem::path recording(const std::string& name) const {
    return recordDir() / (name + ".flv");
  }
  std::filesystem::path certFile() const { return dir_ / "cert.pem"; }
  std::string log() const;
  // Number of lines of nginx's log containing `needle`.
  int logCount(const std::string& needle) const;
  bool waitLogCount(const std::string& needle, int n, std::chrono::milliseconds timeout) const;

 private:
  void writeConfig();
  void launch();
  TempDir dir_;
  Child child_;
  int port_ = 0;
  int tlsPort_ = 0;
  bool tls_ = false;
  bool ok_ = false;
};

// Brivo's relay between OBS and "Twitch": an RTMP server on a free port
// whose handlers come from relay::makeHandlerFactory.
class BrivoRelay {
 public:
  explicit BrivoRelay(Config cfg, relay::RelayDeps extra = {});
  ~BrivoRelay();
  int port() const { return port_; }
  std::string url(const std::string& name = "obs") const;
  relay::RelayStatus& status() { return st_; }
  ConfigStore& config() { return cfg_; }
  std::shared_ptr<MemoryLogger> log() const { return log_; }
  bool waitLog(const std::string& needle, std::chrono::milliseconds timeout,
               size_t count = 1) const;
  // Every publish OBS left has aired its tail and closed its Twitch side.
  bool waitAired(std::chrono::milliseconds timeout) const;
  // The publish's video frames taken in from OBS / handed to the ingest
  // live (the relay status's counters) reach `n`.
  bool waitFramesReceived(std::int64_t n, std::chrono::milliseconds timeout);
  bool waitFramesAired(std::int64_t n, std::chrono::milliseconds timeout);

 private:
  relay::RelayStatus st_;
  ConfigStore cfg_;
  std::shared_ptr<MemoryLogger> log_;
  std::shared_ptr<relay::Drains> drains_ = std::make_shared<relay::Drains>();
  boost::asio::io_context io_;
  std::unique_ptr<rtmp::Server> server_;
  std::thread thread_;
  std::atomic<bool> serveEnded_{false};
  int port_ = 0;
};

// Encodes `seconds` of test video (30 fps, keyframe every `gop` frames,
// 320x240) and AAC audio into an FLV file.
bool makeTestFlv(const std::filesystem::path& out, double seconds, int gop = 60,
                 const std::string& videoSource = "testsrc2=size=320x240:rate=30");
// ffmpeg publishing the way OBS does, in real time for `seconds`: a
// 320x180 30 fps test picture with a tone, x264 (keyframe every second) and
// AAC, to `url`; with `progress`, ffmpeg writes its -progress lines there.
std::vector<std::string> obsLikePublish(double seconds, const std::string& url,
                                        const std::filesystem::path& progress = {});
// Seconds of stream ffmpeg has sent, from its -progress file.
double sentSeconds(const std::filesystem::path& progress);
// ffmpeg publishing `file` in real time (-re, copy) to `url`.
Child publishFile(const std::filesystem::path& file, const std::string& url,
                  const std::filesystem::path& log);

struct FlvTagCopy {
  std::uint8_t type = 0;
  std::uint32_t timestamp = 0;
  std::vector<std::uint8_t> body;
};
std::vector<FlvTagCopy> readTags(const std::filesystem::path& file);

// ffprobe decodes every video frame of the file without an error message
// (as many frames decoded as there are video packets); `why` tells otherwise.
bool decodesToEnd(const std::filesystem::path& file, std::string* why = nullptr);
// Video packet timestamps (ms) as ffprobe reads them.
std::vector<long> probeVideoTimestamps(const std::filesystem::path& file);

// Encodes `seconds` of 60 fps video carrying each frame's number as a
// barcode (two bands of 16 black/white blocks, the second the inverse of
// the first) over a moving test picture, with B-frames (x264's default
// structure), keyframe every 2 s, and AAC audio.
bool makeBarcodeFlv(const std::filesystem::path& out, double seconds);
// The frame numbers of a file's video, in the order a player shows them;
// -1 for a frame without a barcode (a filler frame).
std::vector<int> readFrameNumbers(const std::filesystem::path& file);
// Presentation times (ms) of the decoded video frames, in the decoder's output order.
std::vector<long> probeFramePts(const std::filesystem::path& file);
// Seconds of sound (AAC frames of 1024 samples at 48 kHz) and the video
// timeline (last presentation time minus the first, plus one frame).
struct AvSpan {
  double audio = 0;
  double video = 0;
};
AvSpan probeAvSpan(const std::filesystem::path& file);

// ffmpeg's own RTMP listener as the ingest (`-listen 1`), copying what it
// gets into a file; it takes one publish and ends with it.
class FfmpegIngest {
 public:
  explicit FfmpegIngest(const std::filesystem::path& out);
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Waits for ffmpeg to end (the publish over and the file written).
  int wait(std::chrono::milliseconds timeout) { return child_.wait(timeout); }
  std::string log() const;

 private:
  std::filesystem::path out_;
  Child child_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace brivo::test

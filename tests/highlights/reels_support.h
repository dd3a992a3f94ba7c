#pragma once
// A generation bench for the reel tests: plays captured by the real tracker
// from real encoded streams (one solid colour each, so a reel's order can be
// read from its frames), rendered by the real ffmpeg.
#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/status_values.h"
#include "common/task_group.h"
#include "highlights/reel.h"
#include "highlights/ring.h"
#include "highlights/routes.h"
#include "highlights/tracker.h"
#include "relay/ffmpeg.h"
#include "support/testsupport.h"
#include "twitch/oauth_standins.h"

namespace brivo::test {

struct ReelBench {
  explicit ReelBench(const std::filesystem::path& hlDir = {});
  ~ReelBench();

  // Captures a TRIPLE of round `round` from a fresh 3 s stream whose picture
  // is `colour` (an ffmpeg colour name).
  void capture(int round, const std::string& colour);

  TempDir dir;
  std::filesystem::path hl;  // the highlights folder
  FakeClock clock;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  highlights::PacketRing ring;
  ConfigStore config;
  std::unique_ptr<relay::FFmpegTool> ff;
  std::unique_ptr<highlights::Tracker> tracker;
  TaskGroup tasks;
  std::unique_ptr<highlights::ReelMaker> maker;
};

class PlainCipher : public SecretCipher {
 public:
  Result<std::string> seal(std::string_view p) override { return std::string(p); }
  Result<std::string> open(std::string_view s) override { return std::string(s); }
};

// Records the folders the routes open.
class Folders : public platform::Opener {
 public:
  Status openUrl(const std::string&) override { return okStatus(); }
  Status openFolder(const std::filesystem::path& dir) override {
    std::lock_guard lk(mu);
    opened.push_back(dir);
    return okStatus();
  }
  std::mutex mu;
  std::vector<std::filesystem::path> opened;
};

// The highlight routes over a ReelBench, served on a free loopback port.
struct RoutesBench {
  RoutesBench();
  httplib::Result post(const std::string& path, const std::string& body = "{}");
  httplib::Result get(const std::string& path);
  // The box's poll answer.
  nlohmann::json events(std::int64_t since);

  ReelBench bench;
  PlainCipher cipher;
  StatusValues status;
  Folders folders;
  web::Routes routes;
  RouteServer server{routes};
};

// The colour of a pixel of `video` at `sec`, read from the frame scaled to
// 32x18 (x and y in that grid).
std::array<int, 3> pixelAt(const std::filesystem::path& video, double sec, int x, int y);
// Whether `c` is near (r, g, b).
bool near(const std::array<int, 3>& c, int r, int g, int b, int tol = 60);

}  // namespace brivo::test

// Against real OBS Studio (with its WebSocket server) under Xvfb: a profile
// with a password, a colour source and the replay buffer on x264; Brivo
// connects, saves a replay from the admin route and serves OBS's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "hud/hud.h"
#include "hud/server.h"
#include "obs/feature.h"
#include "relay/ingest_key.h"
#include "rtmp/rtmp.h"
#include "support/http_request.h"
#include "support/testsupport.h"

using namespace brivo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (::access((p.substr(start, end - start) + "/" + prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A display number nobody uses.
int freeDisplay() {
  for (int n = 120 + getpid() % 200;; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return n;
}

// OBS's settings in `home`: WebSocket on `port` with `password`, one scene
// with a colour source, simple output with the replay buffer into `rec`. At
// 10 frames a second the encoder's delay makes OBS write a replay about two
// seconds after the request, as it does on a loaded machine.
void writeObsProfile(const fs::path& home, int port, const std::string& password,
                     const fs::path& rec) {
  fs::path cfg = home / ".config/obs-studio";
  fs::create_directories(cfg / "basic/profiles/Brivo");
  fs::create_directories(cfg / "basic/scenes");
  fs::create_directories(rec);
  test::writeText(cfg / "global.ini",
                  "[General]\nFirstRun=true\nLastVersion=486539266\nEnableAutoUpdates=false\n"
                  "Pre19Defaults=false\nPre21Defaults=false\nPre23Defaults=false\n"
                  "Pre24.1Defaults=false\n\n"
                  "[Basic]\nProfile=Brivo\nProfileDir=Brivo\nSceneCollection=Brivo\n"
                  "SceneCollectionFile=Brivo\n\n"
                  "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
                      std::to_string(port) +
                      "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + password +
                      "\n");
  test::writeText(
      cfg / "basic/profiles/Brivo/basic.ini",
      "[General]\nName=Brivo\n\n[Output]\nMode=Simple\n\n[SimpleOutput]\nFilePath=" + rec.string() +
          "\nRecFormat=mkv\nRecQuality=Stream\nStreamEncoder=x264\nRecEncoder=x264\n"
          "VBitrate=500\nABitrate=64\nRecRB=true\nRecRBTime=10\nRecRBSize=256\n"
          "RecRBPrefix=Replay\n\n"
          "[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\nFPSType=0\n"
          "FPSCommon=10\n\n[Audio]\nSampleRate=44100\nChannelSetup=Stereo\n");
  json item = {{"name", "Colour"},
               {"id", 1},
               {"visible", true},
               {"locked", false},
               {"pos", {{"x", 0}, {"y", 0}}},
               {"scale", {{"x", 1}, {"y", 1}}},
               {"rot", 0},
               {"align", 5},
               {"bounds_type", 0},
               {"bounds_align", 0},
               {"bounds", {{"x", 0}, {"y", 0}}}};
  json scenes = {{"current_scene", "Scene"},
                 {"current_program_scene", "Scene"},
                 {"name", "Brivo"},
                 {"scene_order", {{{"name", "Scene"}}}},
                 {"sources",
                  {{{"id", "scene"},
                    {"versioned_id", "scene"},
                    {"name", "Scene"},
                    {"settings", {{"id_counter", 1}, {"custom_size", false}, {"items", {item}}}}},
                   {{"id", "color_source"},
                    {"versioned_id", "color_source_v3"},
                    {"name", "Colour"},
                    {"settings", {{"color", 4278190335u}, {"width", 320}, {"height", 180}}}}}}};
  test::writeText(cfg / "basic/scenes/Brivo.json", scenes.dump());
}

}  // namespace

TEST(RealObs, AdminButtonSavesAReplayThatIsServed) {
  if (!onPath("obs") || !onPath("Xvfb")) GTEST_SKIP() << "obs or Xvfb not installed";
  test::TempDir dir;
  int display = freeDisplay();
  std::string disp = ":" + std::to_string(display);
  test::Child xvfb(
      {"Xvfb", disp, "-screen", "0", "640x480x24", "+extension", "GLX", "-nolisten", "tcp"},
      dir / "xvfb.log");
  ASSERT_TRUE(test::eventually(
      [&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 20s));

  const int port = test::freePort();
  const std::string password = "brivo-pw-7265";
  fs::path home = dir / "home", rec = dir / "rec";
  writeObsProfile(home, port, password, rec);
  fs::path obsLog = dir / "obs.log";
  test::Child obsStudio({"obs", "--minimize-to-tray", "--startreplaybuffer", "--disable-updater",
                         "--multi", "--disable-shutdown-check"},
                        obsLog,
                        {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                         "DISPLAY=" + disp, "LIBGL_ALWAYS_SOFTWARE=1", "QT_QPA_PLATFORM=xcb"});
  bool started = test::eventually(
      [&] {
        return test::readText(obsLog).find("==== Replay Buffer Start") != std::string::npos &&
               test::waitForPort(port, 100ms);
      },
      90s);
  if (!started) {
    std::string log = test::readText(obsLog);
    GTEST_SKIP() << "OBS Studio did not start here; its log ends with:\n"
                 << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }

  TaskGroup tasks;
  hud::Hud hud("token", nullptr);
  obs::ObsClient client(tasks, nullptr, [&] { hud.broadcast(); });
  obs::Replay replay(client, nullptr, [&] { hud.broadcast(); });
  hud.setPayloadMember("obs", [&] { return obs::obsStatusJson(client, replay); });
  web::Routes routes;
  obs::registerObsRoutes(routes, client, replay, tasks);
  auto server = hud::makeHudServer(std::move(routes), 0, nullptr);
  ASSERT_TRUE(server->start());
  auto obsMember = [&] { return json::parse(hud.payload()->substr(6))["obs"]; };
  auto connect = [&](const std::string& pw) {
    auto a =
        test::httpRequest(server->port(), "POST", "/api/obs/connect",
                          json{{"host", "127.0.0.1"}, {"port", port}, {"password", pw}}.dump());
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200);
  };

  // OBS closes the connection of a wrong password.
  connect("not-" + password);
  ASSERT_TRUE(test::eventually([&] { return obsMember()["error"] != ""; }, 20s));
  EXPECT_EQ(obsMember()["error"], "connexion refusée (WebSocket OBS activé ? mot de passe ?)");
  EXPECT_EQ(obsMember()["connected"], false);

  connect(password);
  ASSERT_TRUE(test::eventually([&] { return obsMember()["connected"] == true; }, 20s));
  EXPECT_TRUE(test::eventually([&] { return obsMember()["replayActive"] == true; }, 20s));
  EXPECT_EQ(obsMember()["error"], "");

  // OBS answers the save at once and writes the file on a thread of its
  // own: each press of the button waits for that file, so the first press
  // gives a replay and the next one a newer file, never the previous one.
  auto press = [&] {
    auto a = test::httpRequest(server->port(), "POST", "/api/replay/save");
    EXPECT_TRUE(a);
    if (a) EXPECT_EQ(a->status, 200) << a->body;
    return replay.pending();
  };
  auto first = press();
  ASSERT_TRUE(first);
  EXPECT_EQ(obsMember()["pending"], true);
  // OBS names its files to the second: the next press comes in a later
  // second, so its file has a name of its own.
  const auto firstAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(test::eventually(
      [&] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) > firstAt;
      },
      5s));
  auto second = press();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(second->parent_path(), rec);

  // The file served is one OBS wrote into its recording folder.
  auto video = test::httpRequest(server->port(), "GET", "/replay/video");
  ASSERT_TRUE(video);
  ASSERT_EQ(video->status, 200);
  EXPECT_FALSE(video->body.empty());
  EXPECT_EQ(video->body, test::readText(*second));

  // ffprobe reads an H.264 picture of the profile's size from what was served.
  fs::path served = dir / "served.mkv";
  test::writeText(served, video->body);
  fs::path probe = dir / "probe.txt";
  test::Child ffprobe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,width,height", "-of", "csv=p=0", served.string()},
                      probe);
  ASSERT_EQ(ffprobe.wait(60s), 0);
  EXPECT_EQ(test::readText(probe).substr(0, 12), "h264,320,180");

  server->stop();
  tasks.stop();
}

namespace {

// What OBS sent to the RTMP server, and the ingest key decision on it.
struct ObsPublishes {
  std::mutex mu;
  std::vector<std::string> events;  // "connect:<app>:<tcUrl>", "<command>:<name>", "video"
  bool has(const std::string& e) {
    std::lock_guard lk(mu);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  void add(std::string e) {
    std::lock_guard lk(mu);
    if (e != "video" || events.empty() || events.back() != "video") events.push_back(std::move(e));
  }
};

class KeyedHandler : public rtmp::SessionHandler {
 public:
  KeyedHandler(std::shared_ptr<ObsPublishes> rec, std::string key)
      : rec_(std::move(rec)), key_(std::move(key)) {}
  Status onConnect(std::uint32_t, const rtmp::ConnectRequest& req) override {
    app_ = req.app;
    rec_->add("connect:" + req.app + ":" + req.tcUrl);
    return okStatus();
  }
  rtmp::StreamNameCheck checkStreamName(const std::string& name) override {
    auto check = relay::checkIngestKey(key_, app_, name);
    if (check == rtmp::StreamNameCheck::refused) rec_->add("refused");
    return check;
  }
  bool asksStreamName() override { return true; }
  Status onReleaseStream(std::uint32_t, const std::string& n) override {
    rec_->add("releaseStream:" + n);
    return okStatus();
  }
  Status onFCPublish(std::uint32_t, const std::string& n) override {
    rec_->add("FCPublish:" + n);
    return okStatus();
  }
  Status onPublish(std::uint32_t, const std::string& n, const std::string& type) override {
    rec_->add("publish:" + n + ":" + type);
    return okStatus();
  }
  Status onVideo(std::uint32_t, SharedBytes) override {
    rec_->add("video");
    return okStatus();
  }

 private:
  std::shared_ptr<ObsPublishes> rec_;
  std::string key_;
  std::string app_;
};

}  // namespace

// Real OBS Studio streaming to "rtmp://127.0.0.1:<port>/live" with a stream
// key, against the RTMP server asking for Brivo's ingest key: with the key
// OBS gets in and streams (what it sends is recorded), with another key it
// is refused before its publish and never gets in.
TEST(RealObs, StreamsOnlyWithTheIngestKey) {
  if (!onPath("obs") || !onPath("Xvfb")) GTEST_SKIP() << "obs or Xvfb not installed";
  const std::string key = "brivo_H5sD8kQ2wN7xP4mZ9tR3vL6b";
  struct Case {
    std::string obsKey;
    bool getsIn;
  };
  for (const Case& c : {Case{key, true}, Case{"test", false}}) {
    SCOPED_TRACE(c.obsKey);
    test::TempDir dir;
    int display = freeDisplay();
    std::string disp = ":" + std::to_string(display);
    test::Child xvfb(
        {"Xvfb", disp, "-screen", "0", "640x480x24", "+extension", "GLX", "-nolisten", "tcp"},
        dir / "xvfb.log");
    ASSERT_TRUE(test::eventually(
        [&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 20s));

    auto rec = std::make_shared<ObsPublishes>();
    auto log = std::make_shared<MemoryLogger>();
    rtmp::Server server(
        [&](const rtmp::ConnInfo&) { return std::make_unique<KeyedHandler>(rec, key); }, log);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int rtmpPort = acc.local_endpoint().port();
    std::thread serving([&] { (void)server.serve(std::move(acc)); });

    fs::path home = dir / "home", recDir = dir / "rec";
    writeObsProfile(home, test::freePort(), "pw-unused-7265", recDir);
    test::writeText(home / ".config/obs-studio/basic/profiles/Brivo/service.json",
                    json{{"type", "rtmp_custom"},
                         {"settings",
                          {{"server", "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live"},
                           {"key", c.obsKey},
                           {"use_auth", false},
                           {"bwtest", false}}}}
                        .dump());
    fs::path obsLog = dir / "obs.log";
    test::Child obsStudio(
        {"obs", "--minimize-to-tray", "--startstreaming", "--disable-updater", "--multi",
         "--disable-shutdown-check"},
        obsLog,
        {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
         "DISPLAY=" + disp, "LIBGL_ALWAYS_SOFTWARE=1", "QT_QPA_PLATFORM=xcb"});
    bool connected = test::eventually(
        [&] {
          return rec->has("connect:live:rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live");
        },
        90s);
    if (!connected) {
      server.stop();
      serving.join();
      std::string l = test::readText(obsLog);
      GTEST_SKIP() << "OBS Studio did not stream here; its log ends with:\n"
                   << l.substr(l.size() > 3000 ? l.size() - 3000 : 0);
    }
    if (c.getsIn) {
      EXPECT_TRUE(test::eventually([&] { return rec->has("video"); }, 30s));
      EXPECT_TRUE(rec->has("releaseStream:" + key));
      EXPECT_TRUE(rec->has("FCPublish:" + key));
      EXPECT_TRUE(rec->has("publish:" + key + ":live"));
      EXPECT_FALSE(rec->has("refused"));
    } else {
      EXPECT_TRUE(test::eventually([&] { return rec->has("refused"); }, 30s));
      EXPECT_TRUE(
          test::eventually([&] { return log->contains("fermée : nom de flux refusé"); }, 30s));
      // Some time for what OBS would send next: it never publishes.
      EXPECT_FALSE(test::eventually([&] { return rec->has("video"); }, 3s));
      std::lock_guard lk(rec->mu);
      for (const auto& e : rec->events) EXPECT_EQ(e.rfind("publish:", 0), std::string::npos) << e;
    }
    {
      std::lock_guard lk(rec->mu);
      std::string all;
      for (const auto& e : rec->events) all += e + "\n";
      std::cout << "OBS sent (key '" << c.obsKey << "'):\n" << all;
    }
    server.stop();
    serving.join();
  }
}

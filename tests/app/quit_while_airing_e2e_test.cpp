// The real program on a desktop under Xvfb, its control window open, quit
// with SIGTERM while OBS (ffmpeg) streams through a delay into nginx-rtmp
// standing in for Twitch: the delay's tail is still airing when the
// program stops. It must end with exit status 0 every time, not die after
// "Brivo arrêté." because a writer outlived what it reads.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "../relay/e2e_support.h"
#include "platform/desktop_session.h"
#include "support/testsupport.h"

namespace brivo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kTitle = "Brivo — Twitch Delay Control";

TEST(QuitProgram, SigtermWithTheWindowOpenWhileTheDelaysTailAirsExitsZeroEveryTime) {
  if (!test::desktopToolsInstalled()) GTEST_SKIP() << "Xvfb, dbus-daemon or x11-utils missing";
  test::TempDir home;
  test::DesktopSession session(home.path());
  ASSERT_TRUE(session.ready());
  test::FakeTwitch twitch;
  ASSERT_TRUE(twitch.ok()) << twitch.log();

  // The stop's race shows once in a few runs at most: several in a row.
  constexpr int kRuns = 6;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const fs::path data = home / ("run" + std::to_string(run));
    fs::create_directories(data / "Brivo");
    json cfg = {{"twitchAddr", "127.0.0.1:" + std::to_string(twitch.port())},
                {"twitchApp", "app"},
                {"streamKey", "live_quit_e2e"}};
    test::writeText(data / "Brivo" / "config.json", cfg.dump(2));
    std::vector<std::string> env = session.env();
    for (std::string e :
         {"LOCALAPPDATA=" + data.string(), "BRIVO_SECRET_KEY_FILE=" + (data / "key").string(),
          "HOME=" + data.string()})
      env.push_back(e);
    for (auto& e : test::anyPortEnv(data / "ports.json")) env.push_back(e);
    test::Child brivo({BRIVO_BIN}, data / "out.log", env);
    auto log = [&] { return test::readText(data / "Brivo" / "brivo.log"); };
    auto ports = test::waitForPorts(data / "ports.json", 20s, &brivo);
    ASSERT_TRUE(ports) << test::readText(data / "out.log");
    // The panel's window comes up on start and stays open.
    ASSERT_TRUE(test::eventually([&] { return session.windowsTitled(kTitle).size() == 1; }, 30s))
        << log();

    httplib::Client panel("127.0.0.1", ports->control);
    auto set = panel.Post("/delay?sec=2");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 204);

    const fs::path progress = data / "progress.txt";
    test::Child obs(
        test::obsLikePublish(30, "rtmp://127.0.0.1:" + std::to_string(ports->rtmp) + "/live/obs",
                             progress),
        data / "ffmpeg.log");
    // Past the delay: the Twitch side airs while 2 s are still held.
    auto aired = [&] {
      auto r = panel.Get("/status");
      if (!r || r->status != 200) return std::int64_t{0};
      auto st = json::parse(r->body, nullptr, false);
      return st.is_object() ? st.value("framesAired", std::int64_t{0}) : std::int64_t{0};
    };
    ASSERT_TRUE(
        test::eventually([&] { return test::sentSeconds(progress) >= 4 && aired() > 30; }, 60s))
        << test::readText(data / "ffmpeg.log") << log();

    ASSERT_EQ(::kill(brivo.pid(), SIGTERM), 0);
    EXPECT_EQ(brivo.wait(15s), 0) << log() << test::readText(data / "out.log");
    EXPECT_NE(log().find("Brivo arrêté."), std::string::npos) << log();
    obs.kill();
  }
}

}  // namespace
}  // namespace brivo

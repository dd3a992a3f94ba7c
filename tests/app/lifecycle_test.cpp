// The real program stops in order on SIGTERM and SIGINT: exit status 0
// within a few seconds, the HUD's pending change and the settings on disk,
// nothing left listening.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/testsupport.h"

namespace brivo {
namespace {

struct Running {
  test::TempDir home;
  int rtmp = test::freePort();
  int control = test::freePort();
  int hud = test::freePort();
  test::Child p;

  // `prepare` runs on the data directory before the program starts.
  explicit Running(const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    std::filesystem::create_directories(home / "Brivo");
    test::writeText(home / "Brivo" / "config.json",
                    "{\"listenAddr\": \":" + std::to_string(rtmp) + "\", \"game\": \"cs2\"}");
    if (prepare) prepare(home / "Brivo");
    p = test::Child(
        {BRIVO_BIN}, home / "out.log",
        {"LOCALAPPDATA=" + home.path().string(), "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(),
         "BRIVO_CONTROL_PORT=" + std::to_string(control), "BRIVO_HUD_PORT=" + std::to_string(hud),
         "HOME=" + home.path().string(), "DISPLAY="});
  }
  std::filesystem::path data() const { return home / "Brivo"; }
};

TEST(Lifecycle, TermSignalSavesPendingStateAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Running r;
    ASSERT_TRUE(test::waitForPort(r.rtmp, std::chrono::seconds(15)));
    ASSERT_TRUE(test::waitForPort(r.control, std::chrono::seconds(15)));
    ASSERT_TRUE(test::waitForPort(r.hud, std::chrono::seconds(15)));

    // A HUD option changed just before the signal: the periodic save has
    // not run yet, so only the last save on the way out can keep it.
    httplib::Client hud("127.0.0.1", r.hud);
    auto res = hud.Post("/api/options", R"({"radarSize": 420})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(r.p.pid(), sig), 0);
    EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0) << test::readText(r.home / "out.log");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    auto hudJson = nlohmann::json::parse(test::readText(r.data() / "hud.json"), nullptr, false);
    ASSERT_FALSE(hudJson.is_discarded());
    EXPECT_EQ(hudJson["options"]["radarSize"], 420) << hudJson.dump();
    auto cfg = nlohmann::json::parse(test::readText(r.data() / "config.json"), nullptr, false);
    ASSERT_FALSE(cfg.is_discarded());
    EXPECT_EQ(cfg["listenAddr"], ":" + std::to_string(r.rtmp));
    EXPECT_NE(test::readText(r.data() / "brivo.log").find("Brivo arrêté."), std::string::npos);
    // Every listener is closed with the process.
    EXPECT_FALSE(test::waitForPort(r.control, std::chrono::milliseconds(200)));
    EXPECT_FALSE(test::waitForPort(r.rtmp, std::chrono::milliseconds(200)));
  }
}

// The data directory comes from the environment, never from the working
// directory: started elsewhere, nothing is written where it was started.
TEST(Lifecycle, FilesGoToTheDataDirectoryWhateverTheWorkingDirectory) {
  Running r;
  ASSERT_TRUE(test::waitForPort(r.control, std::chrono::seconds(15)));
  ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
  ASSERT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
  // The child runs in this test's working directory.
  for (const char* f : {"config.json", "brivo.log", "gsi_token.json", "companion.json", "hud"}) {
    EXPECT_TRUE(std::filesystem::exists(r.data() / f)) << f;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / f)) << f;
  }
}

// The HUD's add-ons reach the running HUD through the feature context: once
// a change is published, the frame a new page of /events receives first
// carries their payload members.
TEST(Lifecycle, HudAddOnsPublishTheirMembersOnTheRunningHud) {
  Running r;
  ASSERT_TRUE(test::waitForPort(r.hud, std::chrono::seconds(15)));
  httplib::Client c("127.0.0.1", r.hud);
  auto res = c.Post("/api/options", R"({"radarSize": 420})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  c.set_read_timeout(20, 0);
  std::string buf;
  c.Get("/events", [&](const char* data, size_t n) {
    buf.append(data, n);
    return buf.find("\n\n") == std::string::npos;
  });
  size_t at = buf.find("data: ");
  ASSERT_NE(at, std::string::npos) << buf;
  auto payload = nlohmann::json::parse(buf.substr(at + 6, buf.find("\n\n", at) - at - 6));
  ASSERT_TRUE(payload["obs"].is_object()) << payload.dump();  // the OBS add-on
  EXPECT_EQ(payload["obs"]["connected"], false);
  EXPECT_TRUE(payload.contains("auto_obs")) << payload.dump();  // the automatic observer
  ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
  EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
}

// The stream key OBS is told to use is the same in the console and in the
// panel's Infos tab.
TEST(Lifecycle, ObsStreamKeyAdviceIsTheSameInTheConsoleAndThePanel) {
  Running r;
  ASSERT_TRUE(test::waitForPort(r.control, std::chrono::seconds(15)));
  const std::string label = "Clé de flux : ";
  std::string advice;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::string out = test::readText(r.home / "out.log");
        size_t at = out.find(label);
        if (at == std::string::npos) return false;
        at += label.size();
        advice = out.substr(at, out.find('"', at) - at);
        return true;
      },
      std::chrono::seconds(15)));
  EXPECT_FALSE(advice.empty());
  httplib::Client c("127.0.0.1", r.control);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<li>" + label + advice + "</li>"), std::string::npos) << advice;
  ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
  EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0);
}

// A folder where a settings file, the GSI token or the key file is expected
// (a sync tool's conflict, a mistaken copy) must never stop Brivo from
// starting, nor be changed: the file is read as missing and the folder,
// its content and its mode stay as they were.
TEST(Lifecycle, AFolderInPlaceOfAFileNeverStopsTheStart) {
  for (const char* name : {"bot.json", "subgoal.json", "hud.json", "gsi_token.json", "key"}) {
    SCOPED_TRACE(name);
    std::filesystem::path folder;
    Running r([&](const std::filesystem::path& data) {
      folder = std::string(name) == "key" ? data.parent_path() / "key" : data / name;
      std::filesystem::create_directory(folder);
      test::writeText(folder / "inside.txt", "kept");
      std::filesystem::permissions(folder, std::filesystem::perms(0750));
    });
    ASSERT_TRUE(test::waitForPort(r.control, std::chrono::seconds(15)))
        << test::readText(r.home / "out.log");
    httplib::Client control("127.0.0.1", r.control);
    auto st = control.Get("/status");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
    ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
    EXPECT_EQ(r.p.wait(std::chrono::seconds(5)), 0) << test::readText(r.home / "out.log");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0750));
    EXPECT_EQ(test::readText(folder / "inside.txt"), "kept");
  }
}

}  // namespace
}  // namespace brivo

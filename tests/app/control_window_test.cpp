// The control window's fallback: with no window to be made, every open
// shows the panel in the default browser and says so; without a browser
// either (no display) the log gives the panel's address. No box is ever
// shown. While one open runs, another does nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/shell.h"

namespace brivo::app {
namespace {

struct RecordingOpener : platform::Opener {
  std::mutex mu;
  std::vector<std::string> urls;
  Status result = okStatus();
  Status openUrl(const std::string& url) override {
    std::lock_guard lk(mu);
    urls.push_back(url);
    return result;
  }
  Status openFolder(const std::filesystem::path&) override { return okStatus(); }
};

// A desktop on which no window can be made.
struct NoWindowDesktop : platform::Desktop {
  Status run(const platform::TrayMenu&, std::function<void()>) override { return okStatus(); }
  void quit() override {}
  bool running() const override { return true; }
  Status runWindow(const platform::WindowOptions&) override {
    return Error("Microsoft Edge introuvable");
  }
  Result<std::shared_ptr<platform::OverlayWindow>> createOverlay(
      const platform::OverlayOptions&) override {
    return Error("non");
  }
};

TEST(ControlWindow, WithoutAWindowTheLogSaysWhatWasOpened) {
  struct Case {
    Status browser;
    const char* logged;
    const char* notLogged;
  };
  const Case cases[] = {
      {okStatus(),
       "Panneau de contrôle ouvert dans le navigateur par défaut : http://localhost:7265",
       "Pas d'affichage"},
      {Error("aucun affichage graphique"),
       "Pas d'affichage : interface disponible sur http://localhost:7265",
       "ouvert dans le navigateur"},
  };
  for (const auto& c : cases) {
    NoWindowDesktop desk;
    RecordingOpener opener;
    opener.result = c.browser;
    auto log = std::make_shared<MemoryLogger>();
    ControlWindow w(opener, &desk, "profile", 7265, log);
    w.open();
    w.open();
    EXPECT_EQ(opener.urls,
              (std::vector<std::string>{"http://localhost:7265", "http://localhost:7265"}));
    EXPECT_EQ(log->count(c.logged), 2u) << c.logged;
    EXPECT_FALSE(log->contains(c.notLogged));
    EXPECT_FALSE(log->contains("WebView2"));
    EXPECT_TRUE(log->contains("Microsoft Edge introuvable"));
  }
}

#ifndef _WIN32
// Linux without a display: no window, no browser; the log tells the truth.
TEST(ControlWindow, HeadlessLinuxGivesTheAddress) {
  ::setenv("DISPLAY", "", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  auto desk = platform::makeDesktop(nullptr);
  ASSERT_FALSE(desk->run(platform::TrayMenu{}, {}));  // no display: no desktop
  auto plat = platform::makePlatform(nullptr);
  auto log = std::make_shared<MemoryLogger>();
  ControlWindow w(*plat.opener, desk.get(), "profile", 7265, log);
  w.open();
  EXPECT_TRUE(log->contains("Pas d'affichage : interface disponible sur http://localhost:7265"));
  EXPECT_FALSE(log->contains("ouvert dans le navigateur"));
}
#endif

// A window that stays open until the test closes it: a second open in the
// meantime makes nothing, a later one a new window.
struct HeldDesktop : platform::Desktop {
  std::mutex mu;
  std::condition_variable cv;
  int windows = 0;
  bool close = false;
  Status run(const platform::TrayMenu&, std::function<void()>) override { return okStatus(); }
  void quit() override {}
  bool running() const override { return true; }
  Status runWindow(const platform::WindowOptions& o) override {
    std::unique_lock lk(mu);
    ++windows;
    if (o.onOpen) o.onOpen();
    cv.notify_all();
    cv.wait(lk, [&] { return close; });
    close = false;
    return okStatus();
  }
  Result<std::shared_ptr<platform::OverlayWindow>> createOverlay(
      const platform::OverlayOptions&) override {
    return Error("non");
  }
};

TEST(ControlWindow, OneWindowAtATimeAndANewOneAfterClosing) {
  HeldDesktop desk;
  RecordingOpener opener;
  ControlWindow w(opener, &desk, "profile", 7265, makeNullLogger());
  std::thread first([&] { w.open(); });
  {
    std::unique_lock lk(desk.mu);
    ASSERT_TRUE(desk.cv.wait_for(lk, std::chrono::seconds(10), [&] { return desk.windows == 1; }));
  }
  w.open();  // returns at once: one is open
  {
    std::lock_guard lk(desk.mu);
    EXPECT_EQ(desk.windows, 1);
    desk.close = true;
  }
  desk.cv.notify_all();
  first.join();
  std::thread again([&] { w.open(); });
  {
    std::unique_lock lk(desk.mu);
    ASSERT_TRUE(desk.cv.wait_for(lk, std::chrono::seconds(10), [&] { return desk.windows == 2; }));
    desk.close = true;
  }
  desk.cv.notify_all();
  again.join();
  EXPECT_TRUE(opener.urls.empty());
}

}  // namespace
}  // namespace brivo::app

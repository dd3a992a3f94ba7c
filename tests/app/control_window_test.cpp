// The control window's fallback: with no desktop to make a window on (no
// display), every open shows the panel in the browser and the information
// box comes once per process; while one open runs, another does nothing.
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
  Status openUrl(const std::string& url) override {
    std::lock_guard lk(mu);
    urls.push_back(url);
    return okStatus();
  }
  Status openFolder(const std::filesystem::path&) override { return okStatus(); }
};

struct RecordingDialogs : platform::Dialogs {
  std::vector<std::pair<std::string, std::string>> boxes;
  void messageBox(const std::string& title, const std::string& text, unsigned) override {
    boxes.emplace_back(title, text);
  }
};

TEST(ControlWindow, WithoutAWebViewTheBrowserOpensEachTimeAndTheBoxOnce) {
  ::setenv("DISPLAY", "", 1);
  auto desk = platform::makeDesktop(nullptr);
  ASSERT_FALSE(desk->run(platform::TrayMenu{}, {}));  // no display: no desktop
  RecordingOpener opener;
  RecordingDialogs dialogs;
  MessageBoxes boxes(dialogs, makeNullLogger(), [](int) {});
  ControlWindow w(opener, desk.get(), boxes, 7265, makeNullLogger());
  w.open();
  w.open();
  EXPECT_EQ(opener.urls,
            (std::vector<std::string>{"http://localhost:7265", "http://localhost:7265"}));
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].first, "Brivo");
  EXPECT_EQ(dialogs.boxes[0].second.rfind("La fenêtre intégrée n'a pas pu s'ouvrir", 0), 0u);
  EXPECT_NE(
      dialogs.boxes[0].second.find("installe le runtime WebView2 (gratuit, Microsoft) :\nhttps://"),
      std::string::npos);
}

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
  RecordingDialogs dialogs;
  MessageBoxes boxes(dialogs, makeNullLogger(), [](int) {});
  ControlWindow w(opener, &desk, boxes, 7265, makeNullLogger());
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
  EXPECT_TRUE(dialogs.boxes.empty());
}

}  // namespace
}  // namespace brivo::app

// The overlay's rules with a recording game and a desktop whose window
// creation the test decides: the console keys and commands, the toggles,
// one window for presses while it is made, nothing typed when it fails.
#include "ingame/overlay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/log.h"

namespace brivo::ingame {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleKey, ScanCodes) {
  struct Case {
    const char* name;
    int scan;
  } cases[] = {{"grave", 41}, {"kp7", 71},   {"kp0", 82},   {"kpdot", 83},   {"f11", 87},
               {"f12", 88},   {"sc:29", 41}, {"sc:1d", 29}, {"sc:0", 41},    {"sc:100", 41},
               {"sc:", 41},   {"nope", 41},  {"", 41},      {"sc:00ff", 255}};
  for (const auto& c : cases) EXPECT_EQ(consoleScanCode(c.name), c.scan) << c.name;
}

TEST(ConsoleKey, CommandsInTheLogAreQuoted) {
  EXPECT_EQ(quote("echo \"a\\b\"\n"), "\"echo \\\"a\\\\b\\\"\\n\"");
  EXPECT_EQ(quote(kHideGameHud), std::string("\"") + kHideGameHud + "\"");
}

// The game as the overlay drives it: what it was sent, in order.
struct RecordingGame : platform::GameInput {
  std::mutex mu;
  std::vector<std::string> sent;  // "sc:N" for keys, the character for text
  std::atomic<bool> focused{true};
  std::atomic<bool> comboDown{false};
  bool gameFocused() override { return focused; }
  bool keyDown(platform::Key k) override {
    return comboDown &&
           (k == platform::Key::Ctrl || k == platform::Key::Alt || k == platform::Key::F);
  }
  bool tapScanCode(int scan, std::chrono::milliseconds) override {
    std::lock_guard lk(mu);
    sent.push_back("sc:" + std::to_string(scan));
    return true;
  }
  bool typeChar(char32_t c, std::chrono::milliseconds) override {
    std::lock_guard lk(mu);
    sent.push_back(c < 0x80 ? std::string(1, char(c)) : "U+" + std::to_string(unsigned(c)));
    return true;
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
};

std::vector<std::string> expectedTyping(int consoleScan, const std::string& command) {
  std::vector<std::string> v{"sc:" + std::to_string(consoleScan), "sc:14", "sc:14"};
  for (char c : command) v.emplace_back(1, c);
  v.push_back("sc:28");
  v.push_back("sc:1");
  return v;
}

struct FakeWindow : platform::OverlayWindow {
  std::atomic<bool> shown{true};
  std::atomic<bool> open{true};
  Status show() override {
    shown = true;
    return okStatus();
  }
  void hide() override { shown = false; }
  bool visible() const override { return shown; }
  bool alive() const override { return open; }
  std::uint64_t nativeId() const override { return 1; }
};

// Window creation held until the test lets it finish, with success or not.
struct GatedDesktop : platform::Desktop {
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  bool release = false;
  bool succeed = true;
  std::shared_ptr<FakeWindow> last;
  Status run(const platform::TrayMenu&, std::function<void()>) override { return okStatus(); }
  void quit() override {}
  bool running() const override { return true; }
  Status runWindow(const platform::WindowOptions&) override { return okStatus(); }
  Result<std::shared_ptr<platform::OverlayWindow>> createOverlay(
      const platform::OverlayOptions&) override {
    std::unique_lock lk(mu);
    ++asked;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    release = false;
    if (!succeed) return Error("pas de vue web");
    last = std::make_shared<FakeWindow>();
    return std::shared_ptr<platform::OverlayWindow>(last);
  }
  void finish(bool ok) {
    std::lock_guard lk(mu);
    succeed = ok;
    release = true;
    cv.notify_all();
  }
  bool waitAsked(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return asked >= n; });
  }
};

struct Rig {
  RecordingGame game;
  GatedDesktop desk;
  TaskGroup tasks;
  std::string consoleKey = "kp7";
  InGameOverlay overlay{OverlayDeps{desk, game, tasks, makeNullLogger(), platform::OverlayOptions{},
                                    [this] { return consoleKey; }}};
  ~Rig() { tasks.stop(); }
};

TEST(InGameOverlay, SecondPressWhileCreatingOpensNothingAndHideCommandFollowsTheShow) {
  Rig r;
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Creating);
  ASSERT_TRUE(r.desk.waitAsked(1));
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Busy);
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Busy);
  // Nothing is typed before the window shows: the command follows the
  // creation, which is still held.
  EXPECT_TRUE(r.game.take().empty());
  r.desk.finish(true);
  r.tasks.waitIdle();
  EXPECT_EQ(r.desk.asked, 1);
  EXPECT_TRUE(r.overlay.visible());
  EXPECT_EQ(r.game.take(), expectedTyping(71, kHideGameHud));

  // Then hide and show, each with its command.
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Hidden);
  r.tasks.waitIdle();
  EXPECT_FALSE(r.overlay.visible());
  EXPECT_EQ(r.game.take(), expectedTyping(71, kShowGameHud));
  r.consoleKey = "sc:29";  // read again at each command
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Shown);
  r.tasks.waitIdle();
  EXPECT_EQ(r.game.take(), expectedTyping(41, kHideGameHud));
  EXPECT_EQ(r.desk.asked, 1);

  // A window closed meanwhile is made anew on the next press.
  r.desk.last->open = false;
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Creating);
  ASSERT_TRUE(r.desk.waitAsked(2));
  r.desk.finish(true);
  r.tasks.waitIdle();
}

TEST(InGameOverlay, FailedCreationTypesNothingAndTheNextPressTriesAgain) {
  Rig r;
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Creating);
  ASSERT_TRUE(r.desk.waitAsked(1));
  r.desk.finish(false);
  r.tasks.waitIdle();
  EXPECT_FALSE(r.overlay.visible());
  EXPECT_TRUE(r.game.take().empty());
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Creating);
  ASSERT_TRUE(r.desk.waitAsked(2));
  r.desk.finish(true);
  r.tasks.waitIdle();
  EXPECT_EQ(r.game.take(), expectedTyping(71, kHideGameHud));
}

TEST(InGameOverlay, CommandsWaitForTheKeysToBeReleasedAndNeedTheGameInFront) {
  Rig r;
  r.game.comboDown = true;
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Creating);
  ASSERT_TRUE(r.desk.waitAsked(1));
  r.desk.finish(true);
  // Shown, but the keys are still held: nothing typed yet.
  for (int i = 0; i < 50 && !r.overlay.visible(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(r.overlay.visible());
  EXPECT_TRUE(r.game.take().empty());
  r.game.comboDown = false;
  r.tasks.waitIdle();
  EXPECT_EQ(r.game.take(), expectedTyping(71, kHideGameHud));

  r.game.focused = false;
  EXPECT_FALSE(r.overlay.sendConsole("echo x"));
  EXPECT_EQ(r.overlay.toggle(), InGameOverlay::Toggle::Hidden);  // still toggled
  r.tasks.waitIdle();
  EXPECT_TRUE(r.game.take().empty());
}

}  // namespace
}  // namespace brivo::ingame

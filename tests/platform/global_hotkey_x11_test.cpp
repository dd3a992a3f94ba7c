// The desktop's hot key under Xvfb (no window manager), the keys typed by
// XTest as a keyboard would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/global_hotkey.h"
#include "support/testsupport.h"
// After the rest: Xlib's macros (Status, None, Bool) would clash with it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef None

using namespace brivo;
using brivo::Status;
using namespace std::chrono_literals;

namespace {

// One watch on a thread of its own, counting the presses.
class Watching {
 public:
  explicit Watching(const std::string& text) : hotkey_(platform::makeGlobalHotkey()) {
    auto chord = parseHotkey(text);
    EXPECT_TRUE(chord) << text;
    if (!chord) return;
    thread_ = std::thread([this, c = *chord] {
      platform::GlobalHotkey::Calls calls;
      calls.ready = [this] { ready_.set_value(); };
      calls.pressed = [this] { ++presses_; };
      status_ = hotkey_->watch(c, stop_.get_token(), calls);
      done_ = true;
    });
  }
  ~Watching() { finish(); }
  // True once the chord is held; false when the watch ended without it.
  bool ready() {
    auto f = ready_.get_future();
    return test::eventually(
               [&] { return done_.load() || f.wait_for(0ms) == std::future_status::ready; }, 20s) &&
           !done_.load();
  }
  int presses() const { return presses_.load(); }
  bool ended() const { return done_.load(); }
  // Stops the watch and gives its outcome.
  Status finish() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  std::unique_ptr<platform::GlobalHotkey> hotkey_;
  std::promise<void> ready_;
  std::stop_source stop_;
  std::atomic<int> presses_{0};
  std::atomic<bool> done_{false};
  Status status_ = okStatus();
  std::thread thread_;
};

// Keys typed through XTest, as a keyboard would type them.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Keyboard() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void down(KeySym s) { XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, s), True, CurrentTime); }
  void up(KeySym s) { XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, s), False, CurrentTime); }
  // Presses the keys in order, then lets them go in reverse order.
  void chord(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) down(k);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) up(*it);
    sync();
  }
  // Once this returns, the server has handled every key sent and sent the
  // watcher what they make.
  void sync() { XSync(d_, False); }

 private:
  Display* d_;
};

}  // namespace

TEST(GlobalHotkeyX11, TheChordIsTakenWhateverTheLocksAndEachPressCountsOnce) {
  if (!test::VirtualDisplay::installed()) GTEST_SKIP() << "Xvfb not installed";
  test::TempDir dir;
  test::VirtualDisplay xvfb(dir / "xvfb.log");
  ASSERT_TRUE(xvfb.ready());
  ::setenv("DISPLAY", xvfb.name().c_str(), 1);
  Keyboard keys(xvfb.name());
  ASSERT_TRUE(keys.ok());

  Watching w("Ctrl+Alt+D");
  ASSERT_TRUE(w.ready()) << w.finish().error().message();
  keys.chord({XK_Control_L, XK_Alt_L, XK_d});
  ASSERT_TRUE(test::eventually([&] { return w.presses() == 1; }, 20s));

  // Other chords on the same key are not it.
  keys.chord({XK_Control_L, XK_d});
  keys.chord({XK_Alt_L, XK_d});
  keys.chord({XK_d});
  keys.chord({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_d});
  keys.chord({XK_Control_L, XK_Alt_L, XK_e});
  // The right Ctrl and Alt are the same modifiers.
  keys.chord({XK_Control_R, XK_Alt_L, XK_d});
  ASSERT_TRUE(test::eventually([&] { return w.presses() == 2; }, 20s));

  // With Num Lock on, then Caps Lock on as well.
  keys.chord({XK_Num_Lock});
  keys.chord({XK_Control_L, XK_Alt_L, XK_d});
  ASSERT_TRUE(test::eventually([&] { return w.presses() == 3; }, 20s));
  keys.chord({XK_Caps_Lock});
  keys.chord({XK_Control_L, XK_Alt_L, XK_d});
  ASSERT_TRUE(test::eventually([&] { return w.presses() == 4; }, 20s));
  keys.chord({XK_Num_Lock});
  keys.chord({XK_Control_L, XK_Alt_L, XK_d});
  ASSERT_TRUE(test::eventually([&] { return w.presses() == 5; }, 20s));
  keys.chord({XK_Caps_Lock});

  // Held down past the keyboard's repeat delay, the key repeats: one press
  // all the same.
  keys.down(XK_Control_L);
  keys.down(XK_Alt_L);
  keys.down(XK_d);
  keys.sync();
  std::this_thread::sleep_for(1500ms);
  keys.up(XK_d);
  keys.up(XK_Alt_L);
  keys.up(XK_Control_L);
  keys.sync();

  // Everything the server sent before the stop was handed out.
  Status st = w.finish();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(w.presses(), 6);
}

TEST(GlobalHotkeyX11, AChordHeldElsewhereIsRefusedAndGivenBackAfterTheWatch) {
  if (!test::VirtualDisplay::installed()) GTEST_SKIP() << "Xvfb not installed";
  test::TempDir dir;
  test::VirtualDisplay xvfb(dir / "xvfb.log");
  ASSERT_TRUE(xvfb.ready());
  ::setenv("DISPLAY", xvfb.name().c_str(), 1);
  {
    Watching first("Ctrl+Shift+F9");
    ASSERT_TRUE(first.ready());
    Watching second("Ctrl+Shift+F9");
    EXPECT_FALSE(second.ready());
    Status refused = second.finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "déjà pris par un autre programme");
    // The refused watch took none of the lock variants: the first still
    // has the chord.
    Keyboard keys(xvfb.name());
    keys.chord({XK_Control_L, XK_Shift_L, XK_F9});
    EXPECT_TRUE(test::eventually([&] { return first.presses() == 1; }, 20s));
    EXPECT_FALSE(first.ended());
  }
  // Given back: another watch takes it.
  Watching again("Ctrl+Shift+F9");
  EXPECT_TRUE(again.ready());
}

TEST(GlobalHotkeyX11, NoDisplayIsAnError) {
  ::setenv("DISPLAY", ":4999", 1);
  auto hotkey = platform::makeGlobalHotkey();
  std::stop_source stop;
  bool ready = false;
  Status st = hotkey->watch(parseHotkey("Ctrl+Alt+D").value(), stop.get_token(),
                            {[&] { ready = true; }, [] {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pas d'affichage X (DISPLAY)");
  EXPECT_FALSE(ready);
}

// The desktop's hot key on Windows: RegisterHotKey on the watcher's
// message-only window. Wine has no keyboard to press it: the test posts the
// WM_HOTKEY the system would.
#include "platform/windows/global_hotkey_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/global_hotkey.h"
#include "support/testsupport.h"

namespace brivo::platform {
namespace {
using namespace std::chrono_literals;

TEST(GlobalHotkeyWindows, RegistersTheChordAndTakesItsHotkeyMessages) {
  auto hotkey = makeGlobalHotkey();
  std::stop_source stop;
  std::promise<void> ready;
  std::atomic<int> presses{0};
  Status outcome = okStatus();
  std::thread t([&] {
    GlobalHotkey::Calls calls;
    calls.ready = [&] { ready.set_value(); };
    calls.pressed = [&] { ++presses; };
    outcome = hotkey->watch(parseHotkey("Ctrl+Alt+D").value(), stop.get_token(), calls);
  });
  ASSERT_EQ(ready.get_future().wait_for(20s), std::future_status::ready);

  // Held by the watcher: another registration of the same chord is refused.
  EXPECT_FALSE(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT, 'D'));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HOTKEY_ALREADY_REGISTERED));

  HWND w = FindWindowExW(HWND_MESSAGE, nullptr, kHotkeyWindowClass, nullptr);
  ASSERT_NE(w, nullptr);
  PostMessageW(w, WM_HOTKEY, kHotkeyId, MAKELPARAM(MOD_CONTROL | MOD_ALT, 'D'));
  PostMessageW(w, WM_HOTKEY, kHotkeyId + 1, 0);  // not its id
  PostMessageW(w, WM_HOTKEY, kHotkeyId, MAKELPARAM(MOD_CONTROL | MOD_ALT, 'D'));
  EXPECT_TRUE(test::eventually([&] { return presses.load() == 2; }, 20s));

  stop.request_stop();
  t.join();
  EXPECT_TRUE(outcome);
  EXPECT_EQ(presses.load(), 2);
  // Given back, window gone.
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, kHotkeyWindowClass, nullptr), nullptr);
  ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT, 'D'));
  UnregisterHotKey(nullptr, 7);
}

TEST(GlobalHotkeyWindows, AChordHeldElsewhereIsRefused) {
  ASSERT_TRUE(RegisterHotKey(nullptr, 8, MOD_CONTROL | MOD_SHIFT, VK_F9));
  auto hotkey = makeGlobalHotkey();
  std::stop_source stop;
  bool ready = false;
  Status st = hotkey->watch(parseHotkey("Ctrl+Shift+F9").value(), stop.get_token(),
                            {[&] { ready = true; }, [] {}});
  UnregisterHotKey(nullptr, 8);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "déjà pris par un autre programme");
  EXPECT_FALSE(ready);
}

}  // namespace
}  // namespace brivo::platform

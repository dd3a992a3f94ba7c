// The desktop's hot key on Windows: RegisterHotKey on a message-only window
// of the watching thread, whose loop turns until the stop asks it to end.
// MOD_NOREPEAT: a held chord sends one WM_HOTKEY.
#include "platform/windows/global_hotkey_windows.h"

#include "platform/global_hotkey.h"
#include "platform/windows/wide.h"

namespace brivo::platform {

namespace {

constexpr UINT kStopMessage = WM_APP + 1;

class WindowsGlobalHotkey : public GlobalHotkey {
 public:
  Status watch(const HotkeyChord& chord, std::stop_token stop, const Calls& calls) override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kHotkeyWindowClass;
    RegisterClassExW(&wc);  // already there after the first watch
    HWND w = CreateWindowExW(0, kHotkeyWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
    if (!w) return Error("fenêtre de messages : " + lastErrorText());
    UINT mods = MOD_NOREPEAT;
    if (chord.ctrl) mods |= MOD_CONTROL;
    if (chord.alt) mods |= MOD_ALT;
    if (chord.shift) mods |= MOD_SHIFT;
    if (chord.win) mods |= MOD_WIN;
    if (!RegisterHotKey(w, kHotkeyId, mods, chord.virtualKey)) {
      DWORD code = GetLastError();
      DestroyWindow(w);
      if (code == ERROR_HOTKEY_ALREADY_REGISTERED) return Error("déjà pris par un autre programme");
      return Error("RegisterHotKey : " + systemErrorText(code));
    }
    {
      std::stop_callback onStop(stop, [w] { PostMessageW(w, kStopMessage, 0, 0); });
      if (calls.ready) calls.ready();
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == w && msg.message == kStopMessage) break;
        if (msg.hwnd == w && msg.message == WM_HOTKEY && msg.wParam == kHotkeyId) {
          if (calls.pressed) calls.pressed();
          continue;
        }
        DispatchMessageW(&msg);
      }
    }
    UnregisterHotKey(w, kHotkeyId);
    DestroyWindow(w);
    return okStatus();
  }
};

}  // namespace

std::unique_ptr<GlobalHotkey> makeGlobalHotkey() { return std::make_unique<WindowsGlobalHotkey>(); }

}  // namespace brivo::platform

// The game's window on Windows: the foreground window's process image,
// GetAsyncKeyState, and SendInput with hardware scan codes (the game reads
// scan codes, not virtual keys).
#include <thread>

#include "platform/game_input.h"
#include "platform/windows/wide.h"

namespace brivo::platform {

namespace {

class WindowsGameInput : public GameInput {
 public:
  bool gameFocused() override {
    HWND w = GetForegroundWindow();
    if (!w) return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == 0) return false;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return false;
    wchar_t buf[260];
    DWORD n = 260;
    bool ok = QueryFullProcessImageNameW(p, 0, buf, &n) != 0;
    CloseHandle(p);
    return ok && isGameExecutable(toUtf8(std::wstring_view(buf, n)));
  }

  bool keyDown(Key k) override {
    int vk = 0;
    switch (k) {
      case Key::K:
        vk = 0x4B;
        break;
      case Key::J:
        vk = 0x4A;
        break;
      case Key::H:
        vk = 0x48;
        break;
      case Key::Ctrl:
        vk = VK_CONTROL;
        break;
      case Key::Alt:
        vk = VK_MENU;
        break;
      case Key::F:
        vk = 0x46;
        break;
    }
    return (GetAsyncKeyState(vk) & 0x8000) != 0;
  }

  bool tapScanCode(int scan, std::chrono::milliseconds hold) override {
    if (scan <= 0 || scan > 0x58) return false;
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wScan = static_cast<WORD>(scan);
    in.ki.dwFlags = KEYEVENTF_SCANCODE;
    if (SendInput(1, &in, sizeof(INPUT)) != 1) return false;
    std::this_thread::sleep_for(hold);
    in.ki.dwFlags = KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP;
    return SendInput(1, &in, sizeof(INPUT)) == 1;
  }

  bool typeChar(char32_t c, std::chrono::milliseconds hold) override {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wScan = static_cast<WORD>(c & 0xFFFF);
    in.ki.dwFlags = KEYEVENTF_UNICODE;
    if (SendInput(1, &in, sizeof(INPUT)) != 1) return false;
    std::this_thread::sleep_for(hold);
    in.ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    return SendInput(1, &in, sizeof(INPUT)) == 1;
  }
};

}  // namespace

std::unique_ptr<GameInput> makeGameInput(LoggerPtr) { return std::make_unique<WindowsGameInput>(); }

}  // namespace brivo::platform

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
    int vk = k == Key::K ? 0x4B : k == Key::J ? 0x4A : 0x48;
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
};

}  // namespace

std::unique_ptr<GameInput> makeGameInput(LoggerPtr) { return std::make_unique<WindowsGameInput>(); }

}  // namespace brivo::platform

#pragma once
// The hot key's message-only window, as its tests find it.
#include <windows.h>

namespace brivo::platform {

inline constexpr const wchar_t* kHotkeyWindowClass = L"BrivoHotkey";
// The id the chord is registered under (wParam of its WM_HOTKEY).
inline constexpr int kHotkeyId = 1;

}  // namespace brivo::platform

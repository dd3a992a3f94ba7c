// Standard input on Windows: a console (read as UTF-16), a pipe or a file.
// The read blocks in the caller's thread; a stop request cancels it from the
// requesting thread (CancelSynchronousIo). A console read that cannot be
// cancelled is ended by typing Enter into the console's input.
#include <windows.h>
// After windows.h.
#include <io.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/windows/wide.h"

namespace brivo::platform {
namespace {

class HandleConsole : public ConsoleInput {
 public:
  explicit HandleConsole(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {
    DWORD mode = 0;
    console_ = h_ && GetConsoleMode(h_, &mode);
    pipe_ = h_ && !console_ && GetFileType(h_) == FILE_TYPE_PIPE;
  }

  std::optional<std::string> readLine(std::stop_token stop) override {
    while (true) {
      if (auto line = lines_.take()) return line;
      if (eof_) {
        if (!lines_.finish()) return std::nullopt;
        continue;
      }
      if (stop.stop_requested()) return std::nullopt;
      readSome(stop);
    }
  }

 private:
  void readSome(const std::stop_token& stop) {
    if (!h_) {
      eof_ = true;
      return;
    }
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
      eof_ = true;
      return;
    }
    const DWORD me = GetCurrentThreadId();
    char bytes[4096];
    wchar_t chars[2048];
    DWORD got = 0;
    BOOL ok = FALSE;
    reading_.store(true);
    {
      std::stop_callback interrupt(stop, [this, self, me] {
        if (GetCurrentThreadId() != me) cancelRead(self);
      });
      if (!stop.stop_requested()) {
        ok = console_ ? ReadConsoleW(h_, chars, DWORD(std::size(chars)), &got, nullptr)
                      : ReadFile(h_, bytes, sizeof bytes, &got, nullptr);
      }
      reading_.store(false);
    }
    CloseHandle(self);
    // A cancelled read, or the line ended by typeEnter(): nothing to keep.
    if (stop.stop_requested() && (!ok || console_)) return;
    if (!ok) {
      eof_ = true;  // ERROR_BROKEN_PIPE: the writer is gone
      return;
    }
    if (console_) {
      appendChars(chars, got);
    } else if (got > 0) {
      lines_.append(bytes, got);
    } else if (!pipe_) {
      eof_ = true;  // end of a file; a pipe gives 0 bytes for an empty write
    }
  }

  // Runs in the thread that requests the stop, while the reader is between
  // reading_ = true and false. The read may not have started yet: retried
  // until it is cancelled or returns.
  void cancelRead(HANDLE reader) {
    bool typed = false;
    for (int attempt = 0; reading_.load() && attempt < 2000; ++attempt) {
      if (CancelSynchronousIo(reader)) return;
      if (console_ && !typed && attempt >= 20) typed = typeEnter();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static bool typeEnter() {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    INPUT_RECORD keys[2]{};
    for (int i = 0; i < 2; ++i) {
      keys[i].EventType = KEY_EVENT;
      auto& k = keys[i].Event.KeyEvent;
      k.bKeyDown = i == 0;
      k.wRepeatCount = 1;
      k.wVirtualKeyCode = VK_RETURN;
      k.wVirtualScanCode = WORD(MapVirtualKeyW(VK_RETURN, MAPVK_VK_TO_VSC));
      k.uChar.UnicodeChar = L'\r';
    }
    DWORD written = 0;
    bool ok = WriteConsoleInputW(in, keys, 2, &written) && written == 2;
    CloseHandle(in);
    return ok;
  }

  // UTF-16 from the console; a surrogate pair cut between two reads is
  // joined first.
  void appendChars(const wchar_t* p, DWORD n) {
    std::wstring w = std::move(highSurrogate_);
    highSurrogate_.clear();
    w.append(p, n);
    if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) {
      highSurrogate_ = w.back();
      w.pop_back();
    }
    std::string s = toUtf8(w);
    lines_.append(s.data(), s.size());
  }

  HANDLE h_;
  bool console_ = false;
  bool pipe_ = false;
  std::atomic<bool> reading_{false};
  bool eof_ = false;
  std::wstring highSurrogate_;
  ConsoleLines lines_;
};

}  // namespace

std::unique_ptr<ConsoleInput> makeConsoleInput() {
  // A windowed Brivo has no standard input unless a console was given to it
  // (-console): then reads end at once.
  return std::make_unique<HandleConsole>(GetStdHandle(STD_INPUT_HANDLE));
}

std::unique_ptr<ConsoleInput> makeConsoleInputFromFd(int fd) {
  return std::make_unique<HandleConsole>(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

}  // namespace brivo::platform

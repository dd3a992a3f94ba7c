// File primitives on the Win32 API. Permission bits do not exist here: files
// inherit the access rules of their folder (the user's own under
// %LOCALAPPDATA%).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/fileio.h"
#include "platform/windows/wide.h"

namespace brivo::platform {
namespace fs = std::filesystem;

std::FILE* openAppendFile(const fs::path& p) { return _wfopen(p.c_str(), L"abN"); }

Status writeFileDurably(const fs::path& path, std::string_view data, unsigned /*mode*/,
                        const fs::path& shown) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorf("open {} : {}", pathText(shown), lastErrorText());
  size_t off = 0;
  DWORD err = 0;
  while (off < data.size() && err == 0) {
    DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr))
      err = GetLastError();
    else
      off += n;
  }
  if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err != 0) {
    DeleteFileW(path.c_str());
    return errorf("write {} : {}", pathText(shown), systemErrorText(err));
  }
  return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
  // A virus scanner or an indexer may hold the target for a moment.
  DWORD err = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION)
      break;
  }
  return errorf("rename {} : {}", pathText(to), systemErrorText(err));
}

void syncFolder(const fs::path&) {}

Status setFileMode(const fs::path&, unsigned) { return {}; }

LocalTime localTime(std::time_t t) {
  LocalTime lt;
  localtime_s(&lt.tm, &t);
  std::tm copy = lt.tm;
  // The local fields read as UTC, minus the instant itself.
  lt.utcOffset = long(_mkgmtime(&copy) - t);
  return lt;
}

}  // namespace brivo::platform

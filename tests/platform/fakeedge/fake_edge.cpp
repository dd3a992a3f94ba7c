// Stands in for msedge.exe: writes each argument on a line of its own into
// "args.txt" of the folder named by --user-data-dir=, then waits for its
// standard input to close if "--app=" names "wait" (the test then ends it);
// waiting, it writes its process id into "pid.txt" beside.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  std::wstring dir;
  bool wait = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a.rfind(L"--user-data-dir=", 0) == 0) dir = a.substr(16);
    if (a.find(L"wait") != std::wstring::npos && a.rfind(L"--app=", 0) == 0) wait = true;
  }
  if (dir.empty()) return 2;
  FILE* f = _wfopen((dir + L"\\args.txt").c_str(), L"wb");
  if (!f) return 3;
  for (int i = 1; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
    std::fprintf(f, "%s\n", s.c_str());
  }
  std::fclose(f);
  if (wait) {
    // Written aside then renamed: a reader sees the whole number or nothing.
    std::wstring pid = dir + L"\\pid.txt";
    if (FILE* p = _wfopen((pid + L".part").c_str(), L"wb")) {
      std::fprintf(p, "%lu", GetCurrentProcessId());
      std::fclose(p);
      MoveFileExW((pid + L".part").c_str(), pid.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    Sleep(INFINITE);
  }
  return 0;
}

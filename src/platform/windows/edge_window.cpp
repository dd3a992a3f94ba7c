#include "platform/windows/edge_window.h"

#include "platform/fileio.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

namespace brivo::platform {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kAppPath =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// RRF_RT_REG_SZ also takes REG_EXPAND_SZ values, expanded. `view`:
// KEY_WOW64_64KEY or KEY_WOW64_32KEY (Edge's own installer, a 32-bit
// program, writes the machine's key in the 32-bit view, WOW6432Node).
fs::path appPathIn(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kAppPath, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return {};
  DWORD size = 0;
  std::wstring value;
  if (RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) ==
          ERROR_SUCCESS &&
      size >= sizeof(wchar_t)) {
    value.assign(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
      value.clear();
  }
  RegCloseKey(key);
  value.resize(wcsnlen(value.c_str(), value.size()));
  // Some installers write the path in quotes.
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
    value = value.substr(1, value.size() - 2);
  fs::path p(value);
  std::error_code ec;
  if (p.empty() || !fs::is_regular_file(p, ec)) return {};
  return p;
}

}  // namespace

fs::path edgeFromAppPaths() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
      if (fs::path p = appPathIn(root, view); !p.empty()) return p;
  return {};
}

std::vector<std::string> edgeAppWindowArguments(const WindowOptions& opts) {
  return {"--app=" + opts.url, "--user-data-dir=" + pathText(opts.profileDir),
          "--window-size=" + std::to_string(opts.width) + "," + std::to_string(opts.height),
          "--no-first-run", "--no-default-browser-check"};
}

Status runEdgeAppWindow(const fs::path& edge, const WindowOptions& opts, HANDLE cancel) {
  std::error_code ec;
  fs::create_directories(opts.profileDir, ec);
  if (ec) return Error(ec.message()).wrap("dossier du profil " + pathText(opts.profileDir));
  std::vector<std::string> argv = {pathText(edge)};
  for (auto& a : edgeAppWindowArguments(opts)) argv.push_back(std::move(a));
  auto line = windowsCommandLine(argv);
  if (!line) return line.error();
  std::wstring cmd = toWide(*line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Edge is a program of its own: no handle of Brivo's, no job of Brivo's.
  if (!CreateProcessW(edge.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
    return errorf("exec: \"{}\": {}", pathText(edge), lastErrorText());
  CloseHandle(pi.hThread);
  if (opts.onOpen) opts.onOpen();
  HANDLE waits[2] = {pi.hProcess, cancel};
  DWORD r = WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0 + 1) TerminateProcess(pi.hProcess, 0);
  CloseHandle(pi.hProcess);
  return okStatus();
}

}  // namespace brivo::platform

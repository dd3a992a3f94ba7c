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
  // Edge and everything it starts go in a job of their own whose only handle
  // is Brivo's: however Brivo ends (its orderly stop, a crash, the task
  // manager), the system closes that handle and the window ends with it. A
  // program Edge starts asking to break away (its updater) may.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  if (!job)
    return errorf("exec: \"{}\": groupe de processus : {}", pathText(edge), lastErrorText());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of Brivo's; suspended until it is in its job, so that nothing
  // it starts escapes.
  if (!CreateProcessW(edge.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    CloseHandle(job);
    return errorf("exec: \"{}\": {}", pathText(edge), lastErrorText());
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    const std::string why = lastErrorText();
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    return errorf("exec: \"{}\": groupe de processus : {}", pathText(edge), why);
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  if (opts.onOpen) opts.onOpen();
  HANDLE waits[2] = {pi.hProcess, cancel};
  DWORD r = WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0 + 1) TerminateJobObject(job, 0);
  CloseHandle(pi.hProcess);
  // What Edge left running for this window ends with it.
  CloseHandle(job);
  return okStatus();
}

}  // namespace brivo::platform

#include "platform/windows/edge_window.h"

// After windows.h.
#include <tlhelp32.h>
#include <winternl.h>

#include <cwctype>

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

// The command line of a running program, read from its process parameters
// (what ProcessCommandLineInformation gives from Windows 8.1, which Wine
// lacks); empty when it cannot be read.
std::wstring commandLineOf(HANDLE process) {
  using Query = decltype(&NtQueryInformationProcess);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll ? reinterpret_cast<Query>(reinterpret_cast<void*>(
                           GetProcAddress(ntdll, "NtQueryInformationProcess")))
                     : nullptr;
  if (!query) return {};
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, &got) < 0 ||
      !basic.PebBaseAddress)
    return {};
  auto read = [process](const void* at, void* into, SIZE_T size) {
    SIZE_T n = 0;
    return ReadProcessMemory(process, at, into, size, &n) && n == size;
  };
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!read(basic.PebBaseAddress, &peb, sizeof peb) || !peb.ProcessParameters ||
      !read(peb.ProcessParameters, &params, sizeof params))
    return {};
  const UNICODE_STRING& line = params.CommandLine;
  if (!line.Buffer || line.Length == 0 || line.Length > 65534) return {};
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!read(line.Buffer, text.data(), text.size() * sizeof(wchar_t))) return {};
  return text;
}

std::wstring lowered(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// Whether `line` has the argument `--user-data-dir=<profile>`, quoted or not
// (a path differing only in case is the same folder).
bool namesProfile(const std::wstring& line, const std::wstring& profile) {
  const std::wstring l = lowered(line), want = lowered(L"--user-data-dir=" + profile);
  for (size_t at = l.find(want); at != std::wstring::npos; at = l.find(want, at + 1)) {
    const size_t end = at + want.size();
    const bool starts = at == 0 || l[at - 1] == L' ' || l[at - 1] == L'"' || l[at - 1] == L'\t';
    const bool ends = end == l.size() || l[end] == L' ' || l[end] == L'"' || l[end] == L'\t';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

int endEdgeLeftOn(const fs::path& edge, const fs::path& profile) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const std::wstring name = lowered(edge.filename().wstring());
  std::vector<HANDLE> ended;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == GetCurrentProcessId() || lowered(e.szExeFile) != name) continue;
    HANDLE p =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE,
                    FALSE, e.th32ProcessID);
    if (!p) continue;
    if (namesProfile(commandLineOf(p), profile.wstring()) && TerminateProcess(p, 0))
      ended.push_back(p);
    else
      CloseHandle(p);
  }
  CloseHandle(snap);
  // Their lock on the profile goes with them: a guard, not a timing.
  for (HANDLE p : ended) {
    WaitForSingleObject(p, 5000);
    CloseHandle(p);
  }
  return static_cast<int>(ended.size());
}

fs::path edgeFromAppPaths() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
      if (fs::path p = appPathIn(root, view); !p.empty()) return p;
  return {};
}

std::vector<std::string> edgeAppWindowArguments(const WindowOptions& opts) {
  return {"--app=" + opts.url,
          "--user-data-dir=" + pathText(opts.profileDir),
          "--window-size=" + std::to_string(opts.width) + "," + std::to_string(opts.height),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-mode"};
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

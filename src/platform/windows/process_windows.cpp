// Child processes on CreateProcessW. The child gets NUL as input and one pipe
// for its output and errors, and inherits no other handle of Brivo's (the
// handle list of STARTUPINFOEX). Each run has its own job object: a timeout
// or a cancel ends the program with everything it started, and nothing it
// started outlives Brivo.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace brivo::platform {
namespace fs = std::filesystem;
namespace {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

std::vector<std::wstring> splitList(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(L';', start);
    if (end == std::wstring::npos) end = s.size();
    std::wstring part = s.substr(start, end - start);
    part.erase(std::remove(part.begin(), part.end(), L'"'), part.end());
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool equalsNoCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Extensions tried for a name given without one: those of PATHEXT that
// CreateProcess runs by itself.
std::vector<std::wstring> programExtensions() {
  std::vector<std::wstring> out;
  for (const auto& e : splitList(environmentVariable(L"PATHEXT")))
    if (equalsNoCase(e, L".exe") || equalsNoCase(e, L".com")) out.push_back(e);
  if (out.empty()) out = {L".com", L".exe"};
  return out;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path findProgram(const fs::path& name) {
  bool hasExtension = name.has_extension();
  auto in = [&](const fs::path& base) -> fs::path {
    if (hasExtension && isFile(base)) return base;
    if (!hasExtension)
      for (const auto& ext : programExtensions()) {
        fs::path p = base;
        p += ext;
        if (isFile(p)) return p;
      }
    return {};
  };
  const std::wstring& n = name.native();
  if (n.find_first_of(L"/\\:") != std::wstring::npos) {
    // A path: taken as it is when it names a file, extension or not.
    if (isFile(name)) return name;
    return in(name);
  }
  std::vector<std::wstring> dirs = splitList(environmentVariable(L"PATH"));
  if (dirs.empty()) {
    wchar_t buf[MAX_PATH];
    if (UINT k = GetSystemDirectoryW(buf, MAX_PATH); k > 0 && k < MAX_PATH)
      dirs.emplace_back(buf, k);
    if (UINT k = GetWindowsDirectoryW(buf, MAX_PATH); k > 0 && k < MAX_PATH)
      dirs.emplace_back(buf, k);
  }
  for (const auto& d : dirs)
    if (auto p = in(fs::path(d) / name); !p.empty()) return p;
  return {};
}

// argv[0] resolved and the command line, or the error runProcess returns.
struct Launch {
  fs::path program;
  std::wstring commandLine;
};

Result<Launch> prepare(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("commande vide");
  Launch l;
  l.program = findProgram(fs::path(toWide(argv[0])));
  if (l.program.empty()) return errorf("exec: \"{}\": programme introuvable", argv[0]);
  auto line = windowsCommandLine(argv);
  if (!line) return errorf("exec: \"{}\": {}", argv[0], line.error().message());
  l.commandLine = toWide(*line);
  if (l.commandLine.size() >= 32767)
    return errorf("exec: \"{}\": ligne de commande trop longue", argv[0]);
  return l;
}

// The handles a child may inherit, and nothing else.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    ok_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    initialized_ = true;
  }
  ~HandleList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  bool initialized_ = false;
  bool ok_ = false;
};

SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

HANDLE openNul() {
  SECURITY_ATTRIBUTES sa = inheritable();
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

// A pipe read with overlapped I/O (so that waiting can be bounded) whose
// write end, inheritable, is the child's output. Anonymous pipes cannot be
// read that way: this one is named, once and for this process only.
bool outputPipe(OwnedHandle& readEnd, OwnedHandle& writeEnd) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\brivo-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1)) + L"-" +
                      std::to_wstring(GetTickCount64());
  readEnd.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024,
      0, nullptr));
  if (!readEnd) return false;
  SECURITY_ATTRIBUTES sa = inheritable();
  writeEnd.reset(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &sa,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return bool(writeEnd);
}

// A job whose programs all end when it is closed, and that shows no error
// dialog for a program that crashes.
HANDLE killingJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// A crash or a forced end is reported like a signal on Linux.
int exitCodeOf(DWORD code) { return code > 0x7FFFFFFF ? -1 : int(code); }

}  // namespace

std::string findInPath(const std::string& name) {
  if (name.empty()) return "";
  fs::path p = findProgram(fs::path(toWide(name)));
  return p.empty() ? "" : toUtf8(p.native());
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  auto launch = prepare(argv);
  if (!launch) return launch.error();
  std::wstring workDir;
  if (!opt.workDir.empty()) {
    std::error_code ec;
    workDir = fs::absolute(opt.workDir, ec).native();
  }

  OwnedHandle out, childOut, childIn(openNul());
  if (!childIn || !outputPipe(out, childOut))
    return errorf("exec: \"{}\": tube de sortie : {}", argv[0], lastErrorText());
  HandleList inherit({childIn.get(), childOut.get()});
  if (!inherit.ok()) return errorf("exec: \"{}\": {}", argv[0], lastErrorText());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = childOut.get();
  si.lpAttributeList = inherit.get();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job, so that nothing it starts escapes.
  if (!CreateProcessW(launch->program.c_str(), launch->commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                          (opt.background ? IDLE_PRIORITY_CLASS : 0),
                      nullptr, workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi))
    return errorf("exec: \"{}\": {}", argv[0], lastErrorText());
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  // Ours closed, the pipe ends when the child and what it started are done.
  childOut.reset();
  childIn.reset();
  // Said again on the process (Wine takes only this form).
  if (opt.background) SetPriorityClass(process.get(), IDLE_PRIORITY_CLASS);
  OwnedHandle job(killingJob());
  if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ResumeThread(thread.get());
  thread.reset();

  ProcessResult res;
  auto kill = [&] {
    if (!job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
  };
  // A stop request is looked for every 100 ms rather than through a stop
  // callback: with mingw's GCC 12, destroying a callback while another thread
  // runs it waits on a semaphore that can miss its release and never return.
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  // Ends the run when the stop or the time limit came; false otherwise.
  auto ending = [&] {
    if (opt.cancel.stop_requested()) {
      res.cancelled = true;
    } else if (opt.timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      res.timedOut = true;
    } else {
      return false;
    }
    kill();
    return true;
  };
  // Waits for `h`, the stop request or the time limit, whichever first.
  auto waitFor = [&](HANDLE h) {
    DWORD ms = INFINITE;
    if (opt.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ms = DWORD(std::clamp<long long>(left.count() + 1, 0, 0x7FFFFFFF));
    }
    if (opt.cancel.stop_possible()) ms = std::min<DWORD>(ms, 100);
    return WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  };

  OwnedHandle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = readDone.get();
  char buf[16384];
  bool pending = false;
  auto keep = [&](DWORD n) {
    if (res.output.size() < opt.maxOutput)
      res.output.append(buf, std::min<size_t>(n, opt.maxOutput - res.output.size()));
  };
  while (!ending()) {
    if (!pending) {
      DWORD n = 0;
      ResetEvent(ov.hEvent);
      if (ReadFile(out.get(), buf, sizeof buf, &n, &ov)) {
        keep(n);
        continue;
      }
      if (GetLastError() != ERROR_IO_PENDING) break;  // ERROR_BROKEN_PIPE: all writers gone
      pending = true;
    }
    if (!waitFor(ov.hEvent)) continue;
    pending = false;
    DWORD n = 0;
    if (!GetOverlappedResult(out.get(), &ov, &n, FALSE)) break;
    keep(n);
  }
  if (pending) {
    DWORD n = 0;
    CancelIoEx(out.get(), &ov);
    GetOverlappedResult(out.get(), &ov, &n, TRUE);
  }
  out.reset();
  // A program may close its output and go on: the limits still hold.
  if (!res.cancelled && !res.timedOut)
    while (!waitFor(process.get()))
      if (ending()) break;
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  res.exitCode = (!res.timedOut && !res.cancelled) ? exitCodeOf(code) : -1;
  return res;
}

void keepInheritedFromChildren() {}

Status spawnDetached(const std::vector<std::string>& argv) {
  auto launch = prepare(argv);
  if (!launch) return launch.error();
  OwnedHandle nul(openNul());
  if (!nul) return errorf("exec: \"{}\": {}", argv[0], lastErrorText());
  HandleList inherit({nul.get()});
  if (!inherit.ok()) return errorf("exec: \"{}\": {}", argv[0], lastErrorText());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = nul.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = inherit.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(launch->program.c_str(), launch->commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &si.StartupInfo, &pi))
    return errorf("exec: \"{}\": {}", argv[0], lastErrorText());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace brivo::platform

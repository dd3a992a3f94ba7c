#include "platform/process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "platform/windows/wide.h"
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/fileio.h"
#include "support/testsupport.h"

namespace brivo::platform {
namespace fs = std::filesystem;
namespace {

std::string hexOf(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Waits for a file another process writes (renamed into place once whole).
std::string waitForFile(const fs::path& p) {
  while (!fs::exists(p)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return test::readText(p);
}

#ifdef _WIN32
// The test program doubles as the child of these tests: started with
// "--brivo-child <what> ...", it does that and exits before any test runs.
// Its arguments are read back the way the C runtime reads them.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, int* startInfo);

void say(HANDLE h, const std::string& s) {
  DWORD n = 0;
  WriteFile(h, s.data(), DWORD(s.size()), &n, nullptr);
}

int childMain(const std::vector<std::string>& a) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const std::string& what = a[0];
  if (what == "echo") {  // each argument in hexadecimal, one a line
    for (size_t i = 1; i < a.size(); ++i) say(out, hexOf(a[i]) + "\n");
    return 0;
  }
  if (what == "streams") {  // "out" then "err", and the exit code asked for
    say(out, "out\n");
    say(GetStdHandle(STD_ERROR_HANDLE), "err\n");
    return std::stoi(a.at(1));
  }
  if (what == "flood") {  // a.at(1) bytes, more than the pipe holds
    std::string chunk(65536, 'x');
    for (long left = std::stol(a.at(1)); left > 0; left -= long(chunk.size()))
      say(out, chunk.substr(0, size_t(std::min<long>(left, long(chunk.size())))));
    return 0;
  }
  if (what == "sleep") {
    Sleep(120000);
    return 0;
  }
  if (what == "handle") {  // is the parent's handle valid here?
    auto h = reinterpret_cast<HANDLE>(uintptr_t(std::stoull(a.at(1))));
    DWORD flags = 0;
    bool inherited = GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    say(out, inherited ? "hérité\n" : "seul\n");
    return 0;
  }
  if (what == "stdin") {  // reads its input to the end
    char buf[256];
    DWORD n = 0, total = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
      total += n;
    say(out, "lu " + std::to_string(total) + "\n");
    return 0;
  }
  if (what == "priority") {  // the priority class it runs at
    say(out, std::to_string(GetPriorityClass(GetCurrentProcess())) + "\n");
    return 0;
  }
  if (what == "cwd") {
    wchar_t buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    say(out, toUtf8(std::wstring_view(buf, n)) + "\n");
    return 0;
  }
  if (what == "spawn") {  // starts a sleeping copy of itself, names it in a.at(1), sleeps
    wchar_t self[MAX_PATH];
    DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self, len) + L"\" --brivo-child sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
      return 90;
    fs::path target(toWide(a.at(1)));
    fs::path part = target;
    part += L".part";
    std::ofstream(part) << pi.dwProcessId;
    fs::rename(part, target);
    Sleep(120000);
    return 0;
  }
  return 99;
}

[[maybe_unused]] const bool kRanAsChild = [] {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  int startInfo = 0;
  if (__wgetmainargs(&argc, &argv, &env, 0, &startInfo) != 0 || argc < 3 ||
      std::wstring_view(argv[1]) != L"--brivo-child")
    return false;
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(toUtf8(argv[i]));
  ExitProcess(UINT(childMain(args)));
  return true;
}();

std::string selfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return toUtf8(std::wstring_view(buf, n));
}

std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), {selfPath(), "--brivo-child"});
  return args;
}
#endif

// Commands of these tests on each system.
std::vector<std::string> sleeper() {
#ifdef _WIN32
  return child({"sleep"});
#else
  return {"sleep", "30"};
#endif
}

std::vector<std::string> exitingWith(int code) {
#ifdef _WIN32
  return child({"streams", std::to_string(code)});
#else
  return {"sh", "-c", "echo out; echo err >&2; exit " + std::to_string(code)};
#endif
}

}  // namespace

TEST(Process, CapturesCombinedOutputAndExitCodeWithoutShell) {
  auto r = runProcess(exitingWith(3));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_NE(r->output.find("out"), std::string::npos);
  EXPECT_NE(r->output.find("err"), std::string::npos);
#ifndef _WIN32
  // Arguments are passed as they are: no shell expands them.
  auto e = runProcess({"echo", "$HOME;", "`id`"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->output, "$HOME; `id`\n");
#endif
}

TEST(Process, MissingProgramAndTimeout) {
  auto missing = runProcess({"brivo-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("programme introuvable"), std::string::npos);
  EXPECT_EQ(findInPath("brivo-no-such-program"), "");
  auto r = runProcess(sleeper(), {.timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);
}

TEST(Process, CancelKillsTheRunningProgram) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto r = runProcess(sleeper(), {.cancel = stop.get_token()});
  canceller.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);
  // Without a stop request the program runs to its end.
  std::stop_source idle;
  auto ok = runProcess(exitingWith(4), {.cancel = idle.get_token()});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->cancelled);
  EXPECT_EQ(ok->exitCode, 4);
}

// What the program started goes with it when it is cancelled.
TEST(Process, CancelEndsWhatTheProgramStarted) {
  test::TempDir dir;
  fs::path pidFile = dir / "pid";
  std::stop_source stop;
#ifdef _WIN32
  HANDLE grandchild = nullptr;
  std::thread canceller([&] {
    DWORD pid = DWORD(std::stoul(waitForFile(pidFile)));
    grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
    stop.request_stop();
  });
  auto r = runProcess(child({"spawn", pathText(pidFile)}), {.cancel = stop.get_token()});
  canceller.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->cancelled);
  ASSERT_NE(grandchild, nullptr) << "OpenProcess : " << lastErrorText();
  EXPECT_EQ(WaitForSingleObject(grandchild, 30000), WAIT_OBJECT_0);
  CloseHandle(grandchild);
#else
  pid_t grandchild = 0;
  std::thread canceller([&] {
    grandchild = pid_t(std::stol(waitForFile(pidFile)));
    stop.request_stop();
  });
  std::string sh = "sleep 30 & echo $! > '" + pidFile.string() + ".part'; mv '" + pidFile.string() +
                   ".part' '" + pidFile.string() + "'; wait";
  auto r = runProcess({"sh", "-c", sh}, {.cancel = stop.get_token()});
  canceller.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->cancelled);
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto ended = [&] {
    if (::kill(grandchild, 0) != 0) return true;
    std::string stat = test::readText("/proc/" + std::to_string(grandchild) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  for (int i = 0; i < 3000 && !ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended());
#endif
}

// A program writing much more than the pipe holds is drained to its end;
// what is kept stops at maxOutput.
TEST(Process, OutputBeyondTheCapIsDrainedAndDropped) {
#ifdef _WIN32
  auto argv = child({"flood", "1048576"});
#else
  std::vector<std::string> argv = {"head", "-c", "1048576", "/dev/zero"};
#endif
  auto r = runProcess(argv, {.maxOutput = 1000});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output.size(), 1000u);
  auto all = runProcess(argv);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->output.size(), 1048576u);
}

TEST(Process, WorkDirAndEmptyInput) {
  test::TempDir dir;
#ifdef _WIN32
  auto cwd = runProcess(child({"cwd"}), {.workDir = dir.path()});
  auto in = runProcess(child({"stdin"}));
#else
  auto cwd = runProcess({"pwd"}, {.workDir = dir.path()});
  auto in = runProcess({"sh", "-c", "echo lu $(wc -c)"});
#endif
  ASSERT_TRUE(cwd) << cwd.error().message();
  EXPECT_EQ(fs::path(cwd->output.substr(0, cwd->output.size() - 1)), dir.path());
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->output, "lu 0\n");
}

// A background child runs at the lowest priority, and so does what it
// starts; an ordinary one at the usual priority.
TEST(Process, BackgroundChildrenRunAtTheLowestPriority) {
  for (bool background : {true, false}) {
    SCOPED_TRACE(background);
#ifdef _WIN32
    auto r = runProcess(child({"priority"}), {.background = background});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output,
              std::to_string(background ? IDLE_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS) + "\n");
#else
    // The nice value and the scheduling policy of the shell and of the
    // program it starts: fields 19 and 41 of /proc/<pid>/stat (counted
    // from the pid, the name in parentheses being field 2). An ordinary
    // child keeps the test's own nice value (a run under `nice` raises it).
    auto statFields = [](const std::string& line) {
      std::istringstream fields(line.substr(line.rfind(')') + 2));
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      return f;
    };
    std::ifstream selfStat("/proc/self/stat");
    std::string selfLine;
    std::getline(selfStat, selfLine);
    const auto self = statFields(selfLine);
    ASSERT_GE(self.size(), 39u) << selfLine;
    auto r = runProcess({"sh", "-c", "cat /proc/$$/stat; cat /proc/self/stat"},
                        {.background = background});
    ASSERT_TRUE(r) << r.error().message();
    std::istringstream lines(r->output);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      const auto f = statFields(line);
      ASSERT_GE(f.size(), 39u) << line;
      EXPECT_EQ(f[16], background ? "19" : self[16]) << line;
      EXPECT_EQ(f[38], background ? "5" : "0") << line;  // SCHED_IDLE, SCHED_OTHER
    }
    EXPECT_EQ(n, 2);
#endif
  }
}

#ifdef _WIN32
// A handle Brivo made inheritable (a socket, a log file) never reaches a
// child.
TEST(Process, ChildrenGetOnlyTheStandardStreams) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE ev = CreateEventW(&sa, TRUE, TRUE, nullptr);
  ASSERT_NE(ev, nullptr);
  auto r = runProcess(child({"handle", std::to_string(uintptr_t(ev))}));
  CloseHandle(ev);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "seul\n");
}
#else
// A descriptor Brivo holds without close-on-exec (a socket, a log file)
// never reaches a child.
TEST(Process, ChildrenGetOnlyTheStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC either
  ASSERT_GE(sock, 3);
  auto r = runProcess({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaked);
  ::close(sock);
  ASSERT_TRUE(r);
  std::istringstream fds(r->output);
  std::set<std::string> seen;
  for (std::string fd; fds >> fd;) seen.insert(fd);
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"})) << r->output;
}
#endif

namespace {

struct QuotingCase {
  std::vector<std::string> argv;
  std::string line;
};

const QuotingCase kQuoting[] = {
    {{"prog"}, "prog"},
    {{"C:\\Program Files\\Brivo\\ffmpeg.exe", "-i", "x"},
     "\"C:\\Program Files\\Brivo\\ffmpeg.exe\" -i x"},
    {{"C:\\a b\\", "x"}, "\"C:\\a b\\\" x"},  // a program name keeps its backslashes
    {{"p", ""}, "p \"\""},
    {{"p", "a b", "c\td"}, "p \"a b\" \"c\td\""},
    {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
    {{"p", "a\"b"}, "p \"a\\\"b\""},
    {{"p", "C:\\dir\\"}, "p C:\\dir\\"},
    {{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
    {{"p", "a\\\\\"b"}, "p \"a\\\\\\\\\\\"b\""},
    {{"p", "\\\\server\\share\\x y"}, "p \"\\\\server\\share\\x y\""},
    {{"p", "%PATH%", "a&b", "x|y", "^", "<z>"}, "p %PATH% a&b x|y ^ <z>"},
    {{"p", "line\nbreak"}, "p \"line\nbreak\""},
    {{"p", "caf\xc3\xa9 \xe4\xb8\xad"}, "p \"caf\xc3\xa9 \xe4\xb8\xad\""},
    {{"p", "-vf", "drawtext=text='a b':fontfile=C\\:/f.ttf"},
     "p -vf \"drawtext=text='a b':fontfile=C\\:/f.ttf\""},
};

}  // namespace

TEST(CommandLine, QuotedByTheMicrosoftRules) {
  for (const auto& c : kQuoting) {
    auto line = windowsCommandLine(c.argv);
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(*line, c.line);
  }
  EXPECT_FALSE(windowsCommandLine({}));
  EXPECT_FALSE(windowsCommandLine({"pro\"g", "x"}));
  EXPECT_FALSE(windowsCommandLine({"p", std::string("a\0b", 3)}));
#ifdef _WIN32
  EXPECT_FALSE(runProcess(child({"echo", std::string("a\0b", 3)})));
#endif
}

#ifdef _WIN32
// The system's own splitter gives every argument back.
TEST(CommandLine, RoundTripThroughCommandLineToArgvW) {
  for (const auto& c : kQuoting) {
    auto line = windowsCommandLine(c.argv);
    ASSERT_TRUE(line);
    int n = 0;
    wchar_t** args = CommandLineToArgvW(toWide(*line).c_str(), &n);
    ASSERT_NE(args, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < n; ++i) back.push_back(toUtf8(args[i]));
    LocalFree(args);
    EXPECT_EQ(back, c.argv) << *line;
  }
}

// And a real child, started from a folder whose name needs quoting, reads
// them with its C runtime.
TEST(CommandLine, ChildReadsEveryArgumentBack) {
  test::TempDir dir;
  fs::path folder = dir.path() / fs::path(u8"dossier \u00e9");
  fs::create_directories(folder);
  fs::path exe = folder / L"enfant.exe";
  fs::copy_file(fs::path(toWide(selfPath())), exe);
  for (const auto& c : kQuoting) {
    std::vector<std::string> argv = {pathText(exe), "--brivo-child", "echo"};
    argv.insert(argv.end(), c.argv.begin() + 1, c.argv.end());
    auto r = runProcess(argv);
    ASSERT_TRUE(r) << r.error().message();
    std::string want;
    for (size_t i = 1; i < c.argv.size(); ++i) want += hexOf(c.argv[i]) + "\n";
    EXPECT_EQ(r->output, want) << c.line;
    EXPECT_EQ(r->exitCode, 0);
  }
}

// Programs are found with the extensions CreateProcess runs; batch files,
// which would go through cmd, are not.
TEST(Process, FindInPathTakesProgramsOnly) {
  test::TempDir dir;
  test::writeText(dir / "outil.exe", "");
  test::writeText(dir / "script.bat", "");
  test::writeText(dir / "script.cmd", "");
  std::wstring oldPath = environmentVariable(L"PATH");
  SetEnvironmentVariableW(L"PATH", (dir.path().native() + L";" + oldPath).c_str());
  std::string tool = findInPath("outil");
  std::string toolExt = findInPath("outil.exe");
  std::string script = findInPath("script");
  SetEnvironmentVariableW(L"PATH", oldPath.c_str());
  EXPECT_EQ(fs::path(toWide(tool)), dir / "outil.exe");
  EXPECT_EQ(fs::path(toWide(toolExt)), dir / "outil.exe");
  EXPECT_EQ(script, "");
  // cmd.exe, from the system folder in PATH.
  EXPECT_NE(findInPath("cmd"), "");
  auto r = runProcess({"cmd", "/c", "exit 7"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 7);
}
#endif

}  // namespace brivo::platform

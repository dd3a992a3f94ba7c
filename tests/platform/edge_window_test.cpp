// The control window on Windows: Edge found through the registry's App Paths
// (the user's key first), started as an application window on the panel with
// Brivo's own profile folder, waited for, and ended when Brivo quits. Wine
// has no Edge: a small program registered in its place records what it was
// given.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/desktop.h"
#include "platform/fileio.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace brivo::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kAppPath =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

fs::path thisProgramDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// The four places Edge may be registered: the user's and the machine's key,
// each in its 64-bit and its 32-bit (WOW6432Node) view.
struct Place {
  const char* name;
  HKEY root;
  REGSAM view;
};
const Place kPlaces[] = {{"HKCU 64-bit", HKEY_CURRENT_USER, KEY_WOW64_64KEY},
                         {"HKCU 32-bit", HKEY_CURRENT_USER, KEY_WOW64_32KEY},
                         {"HKLM 64-bit", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                         {"HKLM 32-bit", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}};

// Wine links the 32-bit view of the machine's App Paths key onto the 64-bit
// one; a Windows with the 32-bit Edge installer's entry under WOW6432Node
// only is made by giving that view a key of its own (in the test prefix).
bool separateMachineViews() {
  constexpr const wchar_t* kParent = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";
  HKEY link = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParent, REG_OPTION_OPEN_LINK,
                    KEY_QUERY_VALUE | DELETE | KEY_WOW64_32KEY, &link) != ERROR_SUCCESS)
    return true;  // no key: one is made with the entry
  DWORD type = 0;
  const bool isLink = RegQueryValueExW(link, L"SymbolicLinkValue", nullptr, &type, nullptr,
                                       nullptr) == ERROR_SUCCESS &&
                      type == REG_LINK;
  // An empty name deletes the key of the handle itself: the link, not its target.
  const bool ok = !isLink || RegDeleteKeyExW(link, L"", KEY_WOW64_32KEY, 0) == ERROR_SUCCESS;
  RegCloseKey(link);
  return ok;
}

void unregisterEverywhere() {
  for (const Place& p : kPlaces) RegDeleteKeyExW(p.root, kAppPath, p.view, 0);
}

// Registers `program` as msedge.exe in one place only, for the test's life.
struct RegisteredEdge {
  explicit RegisteredEdge(const fs::path& program, const Place& at = kPlaces[0]) {
    unregisterEverywhere();
    std::wstring v = L"\"" + program.wstring() + L"\"";
    HKEY key = nullptr;
    ok = RegCreateKeyExW(at.root, kAppPath, 0, nullptr, 0, KEY_SET_VALUE | at.view, nullptr, &key,
                         nullptr) == ERROR_SUCCESS &&
         RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                        DWORD((v.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    if (key) RegCloseKey(key);
  }
  ~RegisteredEdge() { unregisterEverywhere(); }
  bool ok = false;
};

std::wstring toWideForTest(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(EdgeWindow, OpensThePanelAsAnAppWindowWithBrivosOwnProfile) {
  const fs::path fake = thisProgramDir() / BRIVO_FAKE_EDGE;
  ASSERT_TRUE(fs::exists(fake)) << fake;
  RegisteredEdge reg(fake);
  ASSERT_TRUE(reg.ok);
  test::TempDir tmp;
  const fs::path profile = tmp.path() / pathFromUtf8("Brivo données") / "window-profile";
  auto desk = makeDesktop(nullptr);
  WindowOptions w;
  w.url = "http://localhost:7265";
  w.profileDir = profile;
  int opened = 0;
  w.onOpen = [&] { ++opened; };
  auto st = desk->runWindow(w);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(lines(test::readText(profile / "args.txt")),
            (std::vector<std::string>{"--app=http://localhost:7265",
                                      "--user-data-dir=" + pathText(profile),
                                      "--window-size=760,880", "--no-first-run",
                                      "--no-default-browser-check", "--disable-background-mode"}));
}

// A 64-bit Windows keeps the machine's App Paths entry of the 32-bit Edge
// installer under WOW6432Node only.
TEST(EdgeWindow, EdgeIsFoundInEitherRegistryViewOfTheUserOrTheMachine) {
  const fs::path fake = thisProgramDir() / BRIVO_FAKE_EDGE;
  ASSERT_TRUE(separateMachineViews());
  for (const Place& at : kPlaces) {
    SCOPED_TRACE(at.name);
    RegisteredEdge reg(fake, at);
    ASSERT_TRUE(reg.ok);
    test::TempDir tmp;
    auto desk = makeDesktop(nullptr);
    WindowOptions w;
    w.url = "http://localhost:7265";
    w.profileDir = tmp.path() / "p";
    auto st = desk->runWindow(w);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(fs::exists(w.profileDir / "args.txt"));
  }
}

TEST(EdgeWindow, WithoutEdgeNoWindowIsMade) {
  unregisterEverywhere();
  test::TempDir tmp;
  auto desk = makeDesktop(nullptr);
  WindowOptions w;
  w.url = "http://localhost:7265";
  w.profileDir = tmp.path() / "p";
  bool opened = false;
  w.onOpen = [&] { opened = true; };
  auto st = desk->runWindow(w);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Microsoft Edge introuvable"), std::string::npos);
  EXPECT_FALSE(opened);
}

TEST(EdgeWindow, TheWindowIsWaitedForAndEndsWhenBrivoQuits) {
  RegisteredEdge reg(thisProgramDir() / BRIVO_FAKE_EDGE);
  ASSERT_TRUE(reg.ok);
  test::TempDir tmp;
  auto desk = makeDesktop(nullptr);
  WindowOptions w;
  w.url = "http://localhost:7265/wait";
  w.profileDir = tmp.path() / "p";
  std::atomic<bool> returned{false};
  Status result = Error("pas encore");
  std::thread t([&] {
    result = desk->runWindow(w);
    returned = true;
  });
  const bool started =
      test::eventually([&] { return returned || fs::exists(w.profileDir / "args.txt"); }, 30s);
  EXPECT_FALSE(returned.load()) << result.error().message();  // still running: the window is open
  desk->quit();
  t.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(result);
}

// Brivo ended without its orderly stop (a crash, the task manager): its Edge
// window, and what Edge started, end with it. Brivo is played by this
// program again, in a process of its own that the test kills.
TEST(EdgeWindow, TheWindowEndsWithBrivoEvenWhenBrivoIsKilled) {
  if (const char* dir = std::getenv("BRIVO_EDGE_HOLDER")) {
    auto desk = makeDesktop(nullptr);
    WindowOptions w;
    w.url = "http://localhost:7265/wait";
    w.profileDir = pathFromUtf8(dir);
    desk->runWindow(w);  // until killed
    return;
  }
  RegisteredEdge reg(thisProgramDir() / BRIVO_FAKE_EDGE);
  ASSERT_TRUE(reg.ok);
  test::TempDir tmp;
  const fs::path profile = tmp.path() / "p";
  wchar_t exe[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  std::wstring cmd = L"\"" + std::wstring(exe) +
                     L"\" --gtest_filter=EdgeWindow.TheWindowEndsWithBrivoEvenWhenBrivoIsKilled";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION brivo{};
  SetEnvironmentVariableW(L"BRIVO_EDGE_HOLDER", profile.wstring().c_str());
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &brivo);
  SetEnvironmentVariableW(L"BRIVO_EDGE_HOLDER", nullptr);
  ASSERT_TRUE(started);
  CloseHandle(brivo.hThread);

  DWORD pid = 0;
  const bool open = test::eventually(
      [&] {
        std::error_code ec;
        if (!fs::exists(profile / "pid.txt", ec)) return false;
        pid = DWORD(std::strtoul(test::readText(profile / "pid.txt").c_str(), nullptr, 10));
        return pid != 0;
      },
      30s);
  HANDLE edge = open ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid) : nullptr;
  TerminateProcess(brivo.hProcess, 1);
  WaitForSingleObject(brivo.hProcess, 30000);  // a guard, not a timing
  CloseHandle(brivo.hProcess);
  ASSERT_TRUE(open) << "Edge never started";
  ASSERT_NE(edge, nullptr);
  // A guard, not a timing: Edge ends as Brivo's handles are closed.
  const bool ended = WaitForSingleObject(edge, 30000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(edge, 1);
  CloseHandle(edge);
  EXPECT_TRUE(ended) << "the Edge window outlived Brivo";
}

// An Edge left running on Brivo's profile by an earlier Brivo (one that
// ended before its window was tied to it) would take the new window in and
// keep it after Brivo quits: it is ended first. An Edge on another profile
// is left alone.
TEST(EdgeWindow, AnEdgeLeftOnBrivosProfileIsEndedBeforeTheWindowOpens) {
  const fs::path fake = thisProgramDir() / BRIVO_FAKE_EDGE;
  RegisteredEdge reg(fake);
  ASSERT_TRUE(reg.ok);
  test::TempDir tmp;
  const fs::path profile = tmp.path() / pathFromUtf8("Brivo données") / "window-profile";
  const fs::path other = tmp.path() / pathFromUtf8("Brivo données") / "window-profile2";
  // Started as the earlier Brivo did: no job of anyone's.
  auto leave = [&](const fs::path& dir) -> HANDLE {
    fs::create_directories(dir);
    auto line = windowsCommandLine(
        {pathText(fake), "--app=http://localhost:7265/wait", "--user-data-dir=" + pathText(dir)});
    if (!line) return nullptr;
    std::wstring cmd = toWideForTest(*line);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(fake.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
      return nullptr;
    CloseHandle(pi.hThread);
    if (!test::eventually([&] { return fs::exists(dir / "pid.txt"); }, 30s)) {
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hProcess);
      return nullptr;
    }
    fs::remove(dir / "pid.txt");
    return pi.hProcess;
  };
  HANDLE left = leave(profile), unrelated = leave(other);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(unrelated, nullptr);

  auto desk = makeDesktop(nullptr);
  WindowOptions w;
  w.url = "http://localhost:7265/wait";
  w.profileDir = profile;
  std::thread t([&] { (void)desk->runWindow(w); });
  const bool opened = test::eventually([&] { return fs::exists(profile / "pid.txt"); }, 30s);
  // Guards, not timings: the leftover is ended before the new window starts.
  const bool leftEnded = WaitForSingleObject(left, 10000) == WAIT_OBJECT_0;
  const bool unrelatedRuns = WaitForSingleObject(unrelated, 0) == WAIT_TIMEOUT;
  desk->quit();
  t.join();
  for (HANDLE h : {left, unrelated}) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
  EXPECT_TRUE(opened);
  EXPECT_TRUE(leftEnded) << "the Edge left on Brivo's profile still runs";
  EXPECT_TRUE(unrelatedRuns) << "an Edge on another profile was ended";
}

}  // namespace
}  // namespace brivo::platform

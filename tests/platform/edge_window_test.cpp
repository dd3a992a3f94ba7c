// The control window on Windows: Edge found through the registry's App Paths
// (the user's key first), started as an application window on the panel with
// Brivo's own profile folder, waited for, and ended when Brivo quits. Wine
// has no Edge: a small program registered in its place records what it was
// given.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "platform/desktop.h"
#include "platform/fileio.h"
#include "support/testsupport.h"

namespace brivo::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kUserAppPath =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

fs::path thisProgramDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// Registers `program` as the user's msedge.exe for the test's life.
struct RegisteredEdge {
  explicit RegisteredEdge(const fs::path& program) {
    std::wstring v = L"\"" + program.wstring() + L"\"";
    ok = RegSetKeyValueW(HKEY_CURRENT_USER, kUserAppPath, nullptr, REG_SZ, v.c_str(),
                         DWORD((v.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~RegisteredEdge() { RegDeleteKeyW(HKEY_CURRENT_USER, kUserAppPath); }
  bool ok = false;
};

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
            (std::vector<std::string>{
                "--app=http://localhost:7265", "--user-data-dir=" + pathText(profile),
                "--window-size=760,880", "--no-first-run", "--no-default-browser-check"}));
}

TEST(EdgeWindow, WithoutEdgeNoWindowIsMade) {
  RegDeleteKeyW(HKEY_CURRENT_USER, kUserAppPath);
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

}  // namespace
}  // namespace brivo::platform

// Where Steam is looked for on each system.
#include "platform/game_folders.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows/wide.h"
#endif

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace brivo::platform {
namespace fs = std::filesystem;

#ifdef _WIN32
namespace {

// HKCU\Software\Valve\Steam SteamPath set for the scope; the user's own
// value (or its absence) comes back afterwards.
class SteamPathGuard {
 public:
  explicit SteamPathGuard(const std::wstring& value) {
    valveExisted_ = exists(L"Software\\Valve");
    steamExisted_ = exists(kKey);
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, L"SteamPath", RRF_RT_REG_SZ, nullptr, buf, &size) ==
        ERROR_SUCCESS)
      old_ = std::wstring(buf);
    set(value);
  }
  ~SteamPathGuard() {
    if (!valveExisted_) {
      RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Valve");
      RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Valve");
    } else if (!steamExisted_) {
      RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
      RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
    } else if (old_) {
      set(*old_);
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"SteamPath");
    }
  }
  static void set(const std::wstring& v) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"SteamPath", REG_SZ, v.c_str(),
                              DWORD((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Valve\\Steam";
  static bool exists(const wchar_t* key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
  }
  bool valveExisted_ = false;
  bool steamExisted_ = false;
  std::optional<std::wstring> old_;
};

size_t countOf(const std::vector<fs::path>& roots, const std::wstring& p) {
  return size_t(std::count_if(roots.begin(), roots.end(), [&](const fs::path& r) {
    return CompareStringOrdinal(r.c_str(), -1, p.c_str(), -1, TRUE) == CSTR_EQUAL;
  }));
}

}  // namespace

// Steam's own record of where it lives comes first, written as Steam writes
// it (forward slashes, lower case), and no folder is listed twice.
TEST(GameFolders, SteamRootFromTheRegistryFirst) {
  {
    SteamPathGuard steam(L"d:/jeux/steam/");
    auto roots = steamRoots();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), fs::path(L"d:\\jeux\\steam"));
  }
  {
    SteamPathGuard steam(L"c:/program files (x86)/steam");
    auto roots = steamRoots();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), fs::path(L"c:\\program files (x86)\\steam"));
    EXPECT_EQ(countOf(roots, L"C:\\Program Files (x86)\\Steam"), 1u);
  }
  EXPECT_EQ(countOf(steamRoots(), L"C:\\Program Files (x86)\\Steam"), 1u);
}
#else
TEST(GameFolders, SteamRootsUnderHome) {
  std::optional<std::string> oldHome, oldXdg;
  if (const char* h = std::getenv("HOME")) oldHome = h;
  if (const char* x = std::getenv("XDG_DATA_HOME")) oldXdg = x;
  setenv("HOME", "/home/u", 1);
  setenv("XDG_DATA_HOME", "/data/u", 1);
  auto roots = steamRoots();
  oldHome ? setenv("HOME", oldHome->c_str(), 1) : unsetenv("HOME");
  oldXdg ? setenv("XDG_DATA_HOME", oldXdg->c_str(), 1) : unsetenv("XDG_DATA_HOME");
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.front(), fs::path("/home/u/.steam/steam"));
  EXPECT_NE(std::find(roots.begin(), roots.end(), fs::path("/data/u/Steam")), roots.end());
  EXPECT_TRUE(cs2CfgFallbacks().empty());
}
#endif

}  // namespace brivo::platform

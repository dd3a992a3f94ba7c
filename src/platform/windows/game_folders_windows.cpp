// Steam on Windows: where its installer wrote it in the registry, then its
// usual folders; the library folders most often chosen by hand come last.
#include <windows.h>

#include "platform/game_folders.h"
#include "platform/windows/wide.h"

namespace brivo::platform {
namespace fs = std::filesystem;
namespace {

std::wstring registryText(HKEY root, const wchar_t* key, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return {};
  std::wstring v(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, v.data(), &size) != ERROR_SUCCESS)
    return {};
  v.resize(wcsnlen(v.c_str(), v.size()));
  return v;
}

}  // namespace

std::vector<fs::path> steamRoots() {
  std::vector<fs::path> out;
  auto add = [&out](const std::wstring& dir) {
    if (dir.empty()) return;
    // SteamPath is written with forward slashes and in lower case.
    fs::path p = fs::path(dir).make_preferred().lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    for (const auto& q : out)
      if (CompareStringOrdinal(q.c_str(), -1, p.c_str(), -1, TRUE) == CSTR_EQUAL) return;
    out.push_back(p);
  };
  add(registryText(HKEY_CURRENT_USER, L"Software\\Valve\\Steam", L"SteamPath"));
  add(registryText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Valve\\Steam", L"InstallPath"));
  add(registryText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Valve\\Steam", L"InstallPath"));
  if (auto pf = environmentVariable(L"ProgramFiles(x86)"); !pf.empty())
    add((fs::path(pf) / L"Steam").native());
  add(L"C:\\Program Files (x86)\\Steam");
  if (auto pf = environmentVariable(L"ProgramFiles"); !pf.empty())
    add((fs::path(pf) / L"Steam").native());
  return out;
}

std::vector<fs::path> cs2CfgFallbacks() {
  const char* tail = "steamapps\\common\\Counter-Strike Global Offensive\\game\\csgo\\cfg";
  return {
      fs::path("C:\\Program Files (x86)\\Steam\\") / tail,
      fs::path("D:\\Steam\\") / tail,
      fs::path("D:\\SteamLibrary\\") / tail,
      fs::path("E:\\SteamLibrary\\") / tail,
  };
}

}  // namespace brivo::platform

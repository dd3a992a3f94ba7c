// Steam on Windows: its usual installation folder, then the library folders
// most often chosen by hand.
#include <cstdlib>

#include "platform/game_folders.h"

namespace brivo::platform {
namespace fs = std::filesystem;

std::vector<fs::path> steamRoots() {
  std::vector<fs::path> out;
  if (const char* pf = std::getenv("ProgramFiles(x86)"); pf && *pf)
    out.push_back(fs::path(pf) / "Steam");
  out.push_back(fs::path("C:\\Program Files (x86)\\Steam"));
  if (const char* pf = std::getenv("ProgramFiles"); pf && *pf)
    out.push_back(fs::path(pf) / "Steam");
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

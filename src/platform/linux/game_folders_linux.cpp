// Steam on Linux: the native package, the XDG data folder and the Flatpak.
#include <cstdlib>

#include "platform/game_folders.h"

namespace brivo::platform {
namespace fs = std::filesystem;

std::vector<fs::path> steamRoots() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (home && *home) out.push_back(fs::path(home) / ".steam" / "steam");
  if (xdg && *xdg) out.push_back(fs::path(xdg) / "Steam");
  if (home && *home) {
    out.push_back(fs::path(home) / ".local" / "share" / "Steam");
    out.push_back(fs::path(home) / ".steam" / "root");
    out.push_back(fs::path(home) / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" /
                  "Steam");
  }
  return out;
}

std::vector<fs::path> cs2CfgFallbacks() { return {}; }

}  // namespace brivo::platform

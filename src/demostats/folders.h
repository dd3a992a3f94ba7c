#pragma once
// Where the game keeps its demo files, and which of them are candidates.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brivo::demostats {

// The map name as the demo statistics are keyed: trimmed, then what follows
// the last "/" or "\" (workshop maps are reported with their path).
std::string shortMapName(std::string_view name);

// The game folders (steamapps/common/Counter-Strike Global Offensive/game/
// csgo) of the Steam libraries that exist, each followed by its "replays"
// subfolder when it has one: libraries listing the game first, then the
// fixed fallbacks (given as the game's cfg folders), then the other
// libraries and the roots themselves.
std::vector<std::filesystem::path> demoDirs(const std::vector<std::filesystem::path>& steamRoots,
                                            const std::vector<std::filesystem::path>& cfgFallbacks);

struct DemoFile {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
  bool operator==(const DemoFile&) const = default;
};

// Files (not folders) directly in the folders whose extension is ".dem" in
// any letter case, newest first. Unreadable folders and files are skipped.
std::vector<DemoFile> listDemos(const std::vector<std::filesystem::path>& dirs);

}  // namespace brivo::demostats

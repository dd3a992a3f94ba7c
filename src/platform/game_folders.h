#pragma once
// Where Steam and its games usually live on this system. Only candidates are
// returned; the caller checks which exist.
#include <filesystem>
#include <vector>

namespace brivo::platform {

// Steam installation folders (each may hold steamapps/libraryfolders.vdf),
// most likely first.
std::vector<std::filesystem::path> steamRoots();

// Fixed candidates for CS2's cfg folder, tried after the Steam libraries.
std::vector<std::filesystem::path> cs2CfgFallbacks();

}  // namespace brivo::platform

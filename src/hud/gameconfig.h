#pragma once
// The files Brivo writes into CS2's cfg folder: the game-state integration
// file that makes the game post to the HUD server, and the two console
// scripts hudon.cfg / hudoff.cfg.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

namespace brivo::hud {

inline constexpr const char* kGsiFileName = "gamestate_integration_brivohud.cfg";
inline constexpr const char* kGsiCopyName = "hud-gsi.cfg";

// The game's configuration text; `address` is "127.0.0.1:3000".
std::string gsiConfigText(const std::string& token, const std::string& address);
std::string hudOnText();
std::string hudOffText();

// CS2's cfg folder below a Steam library folder.
std::filesystem::path cs2CfgDirIn(const std::filesystem::path& library);

// First existing cfg folder: libraries of each Steam root's
// libraryfolders.vdf (those that list CS2 first, the root itself included),
// then the fixed fallbacks in order.
std::optional<std::filesystem::path> findCs2CfgDir(
    const std::vector<std::filesystem::path>& steamRoots,
    const std::vector<std::filesystem::path>& fallbacks);

struct GameConfigPlaces {
  std::filesystem::path dataDir;                  // where hud-gsi.cfg is left
  std::vector<std::filesystem::path> steamRoots;  // platform::steamRoots()
  std::vector<std::filesystem::path> fallbacks;   // platform::cs2CfgFallbacks()
};

// Writes hud-gsi.cfg to the data folder, then the GSI file and the console
// scripts into the game's cfg folder when one is found. Errors are logged.
// The two files holding the token are mode 0600.
void hudInstallGSIConfig(const GameConfigPlaces& places, const std::string& token,
                         const std::string& address, Logger& log);
// Writes hudon.cfg and hudoff.cfg only when missing: user edits survive.
void hudInstallViewConfigs(const std::filesystem::path& cfgDir, Logger& log);

}  // namespace brivo::hud

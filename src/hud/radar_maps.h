#pragma once
// Where each map's radar picture sits in the world, for the pages: read from
// the installed game's overview files (resource/overviews/<map>.txt inside
// game/csgo/pak01_dir.vpk), so official maps stay current with the game;
// the figures shipped in maps/maps.json cover maps the game does not hold
// and systems without the game.
//
// Threads: RadarMaps may be read and updated from any thread (its own lock,
// held for map access only). readGameOverviews reads files: call it on a
// background task, never under a lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brivo::hud {

// Largest directory tree read from a pak (the game's is a few MB).
inline constexpr std::uint64_t kMaxVpkTree = 256u << 20;
// Largest overview file read (they are about 1 KB).
inline constexpr std::uint32_t kMaxOverviewFile = 1u << 20;

struct GameOverviews {
  std::map<std::string, nlohmann::json> maps;  // map name -> calibration (overview.h)
  std::vector<std::string> skipped;            // "<file> : <why>" for files left out
};

// The overview files of the pak `dirFile` (".../pak01_dir.vpk"), their bytes
// read from the directory file or the archives beside it. The map name is
// the file name without ".txt", lower-cased. A file that cannot be read or
// parsed is left out and named in `skipped`; a directory that cannot be read
// is an error: "pak01_dir.vpk : <cause>".
Result<GameOverviews> readGameOverviews(const std::filesystem::path& dirFile);

// The game's pak directory below a csgo folder.
std::filesystem::path cs2PakDirectory(const std::filesystem::path& csgoDir);

// The paks of single maps that may carry their own overview file: the
// game's maps (csgo/maps/*.vpk) and the workshop maps downloaded into the
// same Steam library (steamapps/workshop/content/730/<item>/*.vpk), in name
// order, at most kMaxMapPaks. Numbered archives ("_000.vpk") are left out.
inline constexpr std::size_t kMaxMapPaks = 2000;
std::vector<std::filesystem::path> cs2MapPaks(const std::filesystem::path& csgoDir);

// The game's figures: pak01_dir.vpk's overview files, then those of the map
// paks for maps it lacks. Errors are those of pak01_dir.vpk; a map pak that
// cannot be read is named in `skipped`.
Result<GameOverviews> readCs2Overviews(const std::filesystem::path& csgoDir);

// The map name as the tables know it: the last "/" (or "\") part, lower-cased
// ("workshop/123/De_Foo" -> "de_foo").
std::string radarMapKey(std::string_view mapName);

class RadarMaps {
 public:
  // `shipped`: the content of maps/maps.json (an object of calibrations).
  explicit RadarMaps(nlohmann::json shipped);
  // The figures built into the program (assets/hud/maps/maps.json).
  RadarMaps();

  // The calibration of a map, the game's first; null when neither knows it.
  // Each has "source": "game" or "brivo".
  nlohmann::json calibration(std::string_view mapName) const;
  // Replaces the game's figures.
  void setGame(std::map<std::string, nlohmann::json> game);
  std::size_t gameCount() const;
  // True once for each map the game's figures lack: worth reading the game
  // again (a map added by an update since the last read).
  bool firstMiss(std::string_view mapName);

 private:
  const nlohmann::json shipped_;
  mutable std::mutex mu_;  // guards game_ and missed_
  std::map<std::string, nlohmann::json> game_;
  std::set<std::string> missed_;
};

}  // namespace brivo::hud

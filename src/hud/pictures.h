#pragma once
// Which pictures the HUD folder holds, so the pages ask only for those that
// exist: team logos (logos/), player photos (players/), radar pictures
// (maps/<map>.png) and map pictures (what /mapshot/<map> serves: mapshots/,
// else maps/<map>.png). Each has a revision drawn from its size and write
// time, which the pages add to its address: a new file is fetched again.
//
// scanPictures lists folders: call it outside every lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace brivo::hud {

struct PictureSet {
  std::map<std::string, std::uint64_t> logos;     // slug -> revision
  std::map<std::string, std::uint64_t> photos;    // slug or "steam-<SteamID>"
  std::map<std::string, std::uint64_t> radars;    // map, as in maps/<map>.png
  std::map<std::string, std::uint64_t> mapshots;  // lower-case map
  bool operator==(const PictureSet&) const = default;
};
using PicturesPtr = std::shared_ptr<const PictureSet>;

// The pictures of a HUD folder, named as the routes find them (a media file
// by its name without extension, the first in name order when several).
PictureSet scanPictures(const std::filesystem::path& hudDir);

// The payload's "pictures": {logo, photo, radar, mapshot}, each an object
// from name to revision, holding only what the payload can show: the logos
// and photos of its "slugs", the photos "steam-<id>" of its players, the
// radar and map pictures of its map and its veto's maps.
nlohmann::json payloadPictures(const PictureSet& set, const nlohmann::json& payload);

}  // namespace brivo::hud

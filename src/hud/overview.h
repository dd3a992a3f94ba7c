#pragma once
// The game's overview files (resource/overviews/<map>.txt, KeyValues text):
// where the radar picture of a map sits in the world. Pure: parses text.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brivo::hud {

struct OverviewLevel {
  std::string name;  // "default" for the main level, "lower"...
  double zMin = 0, zMax = 0;
};

struct Overview {
  double posX = 0, posY = 0;          // world position of the picture's upper-left corner
  double scale = 0;                   // world units per pixel of a 1024-pixel picture
  std::vector<OverviewLevel> levels;  // "verticalsections", in file order
};

// The first block of the text: its "pos_x", "pos_y" and "scale" (numbers,
// scale above 0) and its "verticalsections" (each with "AltitudeMin" and
// "AltitudeMax"; a section without both is skipped). Errors name the
// missing or wrong key: "aperçu de carte : scale invalide".
Result<Overview> parseOverview(std::string_view text);

// The radar calibration the pages read (the shape of maps/maps.json):
// {resolution, offset: {x, y}} with offset.x = -pos_x, offset.y = 1024 x
// scale - pos_y and resolution = scale; with `zRange` {min, max} of the
// "default" level and `splits` for the others ({name, zRange, offset
// {0, 0}}: drawn on the same picture) when the map has several levels.
nlohmann::json calibrationJson(const Overview& o);

}  // namespace brivo::hud

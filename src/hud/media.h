#pragma once
// Team logos and player pictures: the names files are kept under, the
// uploads and library assignments of the admin page, and the team library
// folder (one subfolder per team: "logo.<ext>" and the players' photos).
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "hud/hud.h"
#include "web/routes.h"

namespace brivo::hud {

// Largest JSON body of the upload routes (a picture in Base64).
inline constexpr size_t kMediaRouteLimit = 8u << 20;

// A game team name without a leading "team" + "_", " " or "-" (any case),
// trimmed: "Team Foo" -> "Foo".
std::string cleanTeamName(std::string_view name);
// The slug of every name a page may show with a picture, keyed by the name
// as shown: the teams' names (cleaned), the manual team names, the veto's
// teams and the players' names. Sent with the payload as "slugs", so the
// pages ask for the very file an upload or a lookup stored.
json payloadSlugs(const json& payload);
// The lower-cased extension of a file name (".png") when it is one of the
// picture extensions taken, else "".
std::string pictureExt(std::string_view fileName);

// Writes `bytes` as dir/slug+ext (written aside then renamed), and only then
// removes the slug's files with other extensions.
Status replaceMedia(const std::filesystem::path& dir, const std::string& slug,
                    const std::string& ext, std::string_view bytes);
// Removes every file of `dir` whose name without extension is `slug`.
void removeMedia(const std::filesystem::path& dir, const std::string& slug);
// Whether `dir` holds a file whose name without extension is `slug`.
bool hasMedia(const std::filesystem::path& dir, const std::string& slug);

// The team library: slug -> (file, name as shown).
struct LibEntry {
  std::filesystem::path file;
  std::string name;
};
struct TeamLib {
  std::map<std::string, LibEntry> logos;
  std::map<std::string, LibEntry> photos;
};
TeamLib scanTeamLib(const std::filesystem::path& libDir);
// {teams: [{slug, name}], players: [{slug, name}]}, each sorted by name.
json teamLibIndex(const TeamLib& lib);

// /api/team-logo, /api/player-photo (POST, JSON up to kMediaRouteLimit) and
// /api/teamlib (the library rescanned and listed). Each change bumps the
// logo or photo counter, which the pages follow.
void registerMediaRoutes(web::Routes& routes, Hud& hud, const std::filesystem::path& hudDir);

}  // namespace brivo::hud

/*
 * Indexes the picture files of the HUD folder and picks from that index what one payload can show.
 * scanPictures does the disk work and fills a PictureSet; payloadPictures only looks names up in
 * that set, so it reads no folder and leaves out names the set lacks. Names must therefore be
 * shaped the same way on both sides, which is why map names are lowered before they enter or query
 * mapshots.
 */
#include "hud/pictures.h"

#include <algorithm>
#include <vector>

#include "common/strings.h"
#include "platform/fileio.h"

namespace brivo::hud {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Found {
  std::string name;
  std::uint64_t rev = 0;
};

// Regular files of a folder in name order, each with its revision: size and
// write time mixed, kept within the 53 bits a page's number holds exactly.
std::vector<Found> filesOf(const fs::path& dir) {
  std::vector<Found> out;
  std::error_code ec;
  // A missing or unreadable folder sets ec and ends the loop, giving an empty or partial list
  // instead of an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const auto size = static_cast<std::uint64_t>(it->file_size(e2));
    const auto time =
        static_cast<std::uint64_t>(it->last_write_time(e2).time_since_epoch().count());
    // FNV-1a over the 16 bytes of size and time, each value taken low byte first.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t v : {size, time})
      for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 1099511628211ull;
    // The mask keeps the revision at or below 9007199254740991, and the final "or 1" keeps it from
    // being zero.
    out.push_back({platform::pathText(it->path().filename()), (h & ((1ull << 53) - 1)) | 1});
  }
  // Directory order is unspecified; sorting makes the first-wins emplace calls in scanPictures
  // give the same result on every scan.
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  return out;
}

// Cuts at the last dot only: "a.b.png" gives "a.b", and a name without a dot is returned whole.
std::string stemOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool mapNameOk(const std::string& s) {
  if (s.empty() || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Returns a pointer into `j`, valid only while `j` lives unchanged; null when `j` is not an object
// or lacks the key.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

}  // namespace

// emplace keeps the entry already present, so with "x.jpg" and "x.png" the revision is that of
// "x.jpg".
PictureSet scanPictures(const fs::path& hudDir) {
  PictureSet s;
  for (const auto& f : filesOf(hudDir / "logos")) s.logos.emplace(stemOf(f.name), f.rev);
  for (const auto& f : filesOf(hudDir / "players")) s.photos.emplace(stemOf(f.name), f.rev);
  for (const auto& f : filesOf(hudDir / "mapshots"))
    if (std::string m = toLower(stemOf(f.name)); mapNameOk(m)) s.mapshots.emplace(m, f.rev);
  for (const auto& f : filesOf(hudDir / "maps")) {
    // The extension test is case-sensitive, and the radar key keeps the case of the file name.
    if (f.name.size() <= 4 || f.name.compare(f.name.size() - 4, 4, ".png") != 0) continue;
    std::string m = f.name.substr(0, f.name.size() - 4);
    s.radars.emplace(m, f.rev);
    if (mapNameOk(m)) s.mapshots.emplace(m, f.rev);  // the mapshots/ file comes first
  }
  return s;
}

// All four groups are present in the result, as empty objects when nothing matches.
json payloadPictures(const PictureSet& set, const json& payload) {
  json out = {{"logo", json::object()},
              {"photo", json::object()},
              {"radar", json::object()},
              {"mapshot", json::object()}};
  auto pick = [](const std::map<std::string, std::uint64_t>& from, const std::string& key,
                 json& to) {
    if (key.empty()) return;
    if (auto it = from.find(key); it != from.end()) to[key] = it->second;
  };
  if (const json* slugs = member(payload, "slugs"); slugs && slugs->is_object())
    for (const auto& [name, slug] : slugs->items()) {
      if (!slug.is_string()) continue;
      pick(set.logos, slug.get<std::string>(), out["logo"]);
      pick(set.photos, slug.get<std::string>(), out["photo"]);
    }
  // Only an id of exactly 17 digits is looked up.
  auto steam = [&](const std::string& id) {
    if (id.size() == 17 &&
        std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      pick(set.photos, "steam-" + id, out["photo"]);
  };
  if (const json* players = member(payload, "allplayers"); players && players->is_object())
    for (const auto& [id, p] : players->items()) steam(id);
  if (const json* p = member(payload, "player"))
    if (const json* id = member(*p, "steamid"); id && id->is_string())
      steam(id->get<std::string>());
  // The radar draws the map being played; the veto cards show every map.
  auto mapPictures = [&](const json* name, bool radar) {
    if (!name || !name->is_string()) return;
    std::string s(trimSpace(name->get_ref<const std::string&>()));
    if (auto cut = s.find_last_of("/\\"); cut != std::string::npos) s.erase(0, cut + 1);
    if (radar) pick(set.radars, s, out["radar"]);
    pick(set.mapshots, toLower(s), out["mapshot"]);
  };
  if (const json* map = member(payload, "map")) mapPictures(member(*map, "name"), true);
  if (const json* veto = member(payload, "veto"); veto && veto->is_array())
    for (const auto& step : *veto) mapPictures(member(step, "map"), false);
  return out;
}

}  // namespace brivo::hud

/*
 * Supplies radar calibrations by map name, from the game's own paks first and from the shipped
 * figures otherwise. readCs2Overviews gathers the overview files of the main pak and the map paks,
 * going through readGameOverviews for each. Its maps have the form RadarMaps::setGame takes, and
 * calibration then answers from them. Names on both sides are lower case without a folder, so a
 * lookup matches however the map was written. The mutex covers the game figures and the recorded
 * misses, while the disk reading happens outside it.
 */
#include "hud/radar_maps.h"

#include <algorithm>
#include <fstream>
#include <span>

#include "common/assets.h"
#include "common/strings.h"
#include "hud/json_text.h"
#include "hud/overview.h"
#include "hud/vpk.h"
#include "platform/fileio.h"

namespace brivo::hud {
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> view(const Bytes& b) { return {b.data(), b.size()}; }

// `length` bytes of `file` from `offset`; the file's size is checked first,
// so a hostile offset or length never allocates more than the file holds.
Result<Bytes> readRange(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  const std::string shown = platform::pathText(file.filename());
  if (ec) return errorf("{} : fichier illisible", shown);
  // Subtracting avoids the wrap that offset + length could suffer, and testing offset first keeps
  // the subtraction from going below zero. For 100 bytes, offset 90 and length 20, 10 < 20 is
  // refused.
  if (offset > size || size - offset < length)
    return errorf("{} : {} octets demandés à l'octet {} d'un fichier de {} octets", shown, length,
                  offset, size);
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return errorf("{} : ouverture impossible", shown);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes out(static_cast<std::size_t>(length));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    // The file can shrink after its size was taken, so the count actually read is compared too.
    if (static_cast<std::uint64_t>(in.gcount()) != length)
      return errorf("{} : lecture interrompue à l'octet {}", shown, offset + in.gcount());
    return out;
  } catch (const std::exception& e) {
    return errorf("{} : lecture impossible : {}", shown, e.what());
  }
}

// Accepts files directly in the folder, not in subfolders. The length test demands at least one
// character before ".txt", which also makes the substr on the last four characters valid.
bool isOverviewPath(std::string_view path) {
  constexpr std::string_view kDir = "resource/overviews/";
  if (path.size() <= kDir.size() + 4 || !equalsFold(path.substr(0, kDir.size()), kDir))
    return false;
  std::string_view name = path.substr(kDir.size());
  return name.find('/') == std::string_view::npos &&
         equalsFold(name.substr(name.size() - 4), ".txt");
}

json shippedFigures() {
  auto text = asset("hud/maps/maps.json");
  if (!text) return json::object();
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so becomes an empty one.
  json j = json::parse(*text, nullptr, false);
  return j.is_object() ? j : json::object();
}

}  // namespace

fs::path cs2PakDirectory(const fs::path& csgoDir) { return csgoDir / "pak01_dir.vpk"; }

// "workshop/123/De_Mirage" gives "de_mirage"; a blank name, or one ending in a slash, gives an
// empty key that callers must handle.
std::string radarMapKey(std::string_view mapName) {
  std::string_view s = trimSpace(mapName);
  if (auto cut = s.find_last_of("/\\"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
  return toLower(s);
}

// A bad header or directory fails the whole pak, whereas a bad entry is only noted in `skipped`
// and the others go on. Sizes are checked before the matching read, so neither the tree nor an
// entry is loaded beyond its limit.
Result<GameOverviews> readGameOverviews(const fs::path& dirFile) {
  const std::string shown = platform::pathText(dirFile.filename());
  auto head = readRange(dirFile, 0, kVpkHeaderMax);
  if (!head) {
    // A version 1 pak may be shorter than the longest header.
    head = readRange(dirFile, 0, 12);
    if (!head) return head.error();
  }
  auto h = parseVpkHeader(view(*head));
  if (!h) return h.error().wrap(shown);
  if (h->treeSize > kMaxVpkTree)
    return errorf("{} : arborescence de {} octets, trop grande", shown, h->treeSize);
  // Read from byte 0, header included, and kept through the loop because vpkEntryBytes needs the
  // same buffer for each entry.
  auto tree = readRange(dirFile, 0, h->dataStart());
  if (!tree) return tree.error();
  auto dir = parseVpkDirectory(view(*tree), isOverviewPath);
  if (!dir) return dir.error().wrap(shown);

  GameOverviews out;
  const fs::path folder = dirFile.parent_path();
  for (const auto& e : dir->entries) {
    auto skip = [&](const Error& why) { out.skipped.push_back(e.path + " : " + why.message()); };
    if (e.size() > kMaxOverviewFile) {
      skip(errorf("{} octets, trop grand", e.size()));
      continue;
    }
    // An entry with length 0 has nothing outside the directory tree, so `rest` stays empty and no
    // archive is opened.
    Result<Bytes> rest = Bytes{};
    if (e.length > 0) {
      if (e.archive == kVpkInDirectory) {
        // Offsets within the directory file count from the end of its tree, while those in a
        // numbered archive count from that file's start.
        rest = readRange(dirFile, std::uint64_t{h->dataStart()} + e.offset, e.length);
      } else {
        std::string archive = vpkArchiveName(shown, e.archive);
        if (archive.empty()) {
          skip(errorf("archive {} sans nom", e.archive));
          continue;
        }
        rest = readRange(folder / archive, e.offset, e.length);
      }
    }
    if (!rest) {
      skip(rest.error());
      continue;
    }
    auto text = vpkEntryBytes(e, view(*tree), view(*rest));
    if (!text) {
      skip(text.error());
      continue;
    }
    auto ov = parseOverview(*text);
    if (!ov) {
      skip(ov.error());
      continue;
    }
    // isOverviewPath has ensured a slash and a four-character extension, so
    // "resource/overviews/De_X.txt" becomes "de_x".
    std::string name = e.path.substr(e.path.rfind('/') + 1);
    name = toLower(name.substr(0, name.size() - 4));
    out.maps[name] = calibrationJson(*ov);
  }
  return out;
}

std::vector<fs::path> cs2MapPaks(const fs::path& csgoDir) {
  auto paksIn = [](const fs::path& dir, std::vector<fs::path>& out) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2)) continue;
      const std::string name = toLower(platform::pathText(it->path().filename()));
      if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".vpk") != 0) continue;
      // pak_000.vpk and the like hold bytes only; their directory is listed.
      const std::string stem = name.substr(0, name.size() - 4);
      // Tells numbered archives from directories by the last four characters of the stem:
      // "pak_000" is passed over, while "pak01_dir" is kept because "dir" is not digits.
      if (stem.size() > 4 && stem[stem.size() - 4] == '_' &&
          std::all_of(stem.end() - 3, stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    // The limit counts the paks of all folders together, so those in csgoDir's maps folder take
    // their places before the workshop ones.
    for (auto& f : found)
      if (out.size() < kMaxMapPaks) out.push_back(std::move(f));
  };
  std::vector<fs::path> out;
  paksIn(csgoDir / "maps", out);
  // csgo -> game -> Counter-Strike Global Offensive -> common -> steamapps
  const fs::path workshop = csgoDir.parent_path().parent_path().parent_path().parent_path() /
                            "workshop" / "content" / "730";
  std::vector<fs::path> items;
  std::error_code ec;
  for (fs::directory_iterator it(workshop, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) items.push_back(it->path());
  }
  // Sorted so that the same paks are kept, in the same order, from one run to the next.
  std::sort(items.begin(), items.end());
  for (const auto& item : items) paksIn(item, out);
  return out;
}

// Failing to read the main pak is an error, but a failing map pak is only recorded in `skipped`.
Result<GameOverviews> readCs2Overviews(const fs::path& csgoDir) {
  auto out = readGameOverviews(cs2PakDirectory(csgoDir));
  if (!out) return out;
  for (const auto& pak : cs2MapPaks(csgoDir)) {
    auto one = readGameOverviews(pak);
    if (!one) {
      out->skipped.push_back(platform::pathText(pak.filename()) + " : " + one.error().message());
      continue;
    }
    // emplace leaves an existing name alone: the main pak wins over map paks, and an earlier map
    // pak over a later one.
    for (auto& [name, cal] : one->maps) out->maps.emplace(name, std::move(cal));
    for (auto& s : one->skipped)
      out->skipped.push_back(platform::pathText(pak.filename()) + " : " + s);
  }
  return out;
}

RadarMaps::RadarMaps(json shipped)
    : shipped_(shipped.is_object() ? std::move(shipped) : json::object()) {}

RadarMaps::RadarMaps() : RadarMaps(shippedFigures()) {}

// Returns a copy tagged with its source, or JSON null when the name is empty or unknown. The game
// figures are copied under the lock, since setGame may replace the map at any moment.
json RadarMaps::calibration(std::string_view mapName) const {
  const std::string key = radarMapKey(mapName);
  if (key.empty()) return nullptr;
  {
    std::lock_guard lk(mu_);
    if (auto it = game_.find(key); it != game_.end()) {
      json c = it->second;
      c["source"] = "game";
      return c;
    }
  }
  auto it = shipped_.find(key);
  if (it == shipped_.end() || !it->is_object()) return nullptr;
  json c = *it;
  c["source"] = "brivo";
  return c;
}

// Replaces the whole set, so maps absent from `game` are forgotten. Keys must already be in the
// form radarMapKey gives; the recorded misses are kept.
void RadarMaps::setGame(std::map<std::string, json> game) {
  std::lock_guard lk(mu_);
  game_ = std::move(game);
}

std::size_t RadarMaps::gameCount() const {
  std::lock_guard lk(mu_);
  return game_.size();
}

// True once per map without game figures. A map that has them is not recorded, so it can still
// count as a first miss if a later setGame drops it.
bool RadarMaps::firstMiss(std::string_view mapName) {
  const std::string key = radarMapKey(mapName);
  if (key.empty()) return false;
  std::lock_guard lk(mu_);
  return !game_.count(key) && missed_.insert(key).second;
}

}  // namespace brivo::hud

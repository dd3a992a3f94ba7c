/*
 * Turns the admin page's uploads, library picks, copies and removals into picture files named by
 * slug and extension under the HUD folder. Both POST handlers take the same path: they read the
 * JSON body, make a slug of the name, make sure the folder exists, store the bytes through
 * replaceMedia and only then bump the revision counter. The slug is the key that ties things
 * together, since payloadSlugs derives it from the names the pages show. The library is read from
 * disk again by each request that needs it, so no index is kept here.
 */
#include "hud/media.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/files.h"
#include "common/slug.h"
#include "common/strings.h"
#include "hud/server.h"
#include "platform/fileio.h"
#include "web/upload.h"

namespace brivo::hud {
namespace fs = std::filesystem;

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

void plain(web::Response& res, int status, const std::string& text) {
  res.status = status;
  res.setContent(text, kText);
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A missing member, a value of another type and a body that is not an object all read as "", so
// the handlers have one empty case to test.
std::string stringMember(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Name without its extension (the part from the last ".").
std::string stemOf(const std::string& name) {
  // Only the last dot counts: "a.b.png" gives "a.b", and ".png" gives "".
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The order matters to the callers: teamLogo takes the first match, while scanTeamLib lets a later
// file overwrite an earlier one. A folder that cannot be opened gives an empty list.
std::vector<fs::path> entriesOf(const fs::path& dir, bool folders) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so an entry whose type cannot be read is skipped without ending the
    // walk.
    std::error_code e2;
    if (folders ? it->is_directory(e2) : it->is_regular_file(e2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Copies a library file to dir/slug with its own extension.
Status copyFromLib(const LibEntry& e, const fs::path& dir, const std::string& slug) {
  auto bytes = readFile(e.file);
  if (!bytes) return bytes.error();
  // An empty library file is refused before replaceMedia, which would otherwise put it in place of
  // the current picture.
  if (bytes->empty()) return Error("fichier vide");
  return replaceMedia(dir, slug, pictureExt(platform::pathText(e.file.filename())), *bytes);
}

// What the route handlers share. The Hud is borrowed, so it has to outlive the registered routes;
// the folder is a copy.
struct Ctx {
  Hud& hud;
  fs::path hudDir;
};

// An uploaded picture for `slug` in `dir`: the new file is in place before
// the slug's other files go.
void upload(web::Response& res, const fs::path& dir, const std::string& slug,
            const std::string& fileName, const std::string& data) {
  std::string ext = pictureExt(fileName);
  if (ext.empty()) return plain(res, 400, "format non supporte");
  auto bytes = web::decodeDataUrl(data);
  // Undecodable data and data that decodes to nothing get the same answer, before anything is
  // written.
  if (!bytes || bytes->empty()) return plain(res, 400, "image invalide");
  if (auto st = replaceMedia(dir, slug, ext, *bytes); !st)
    return plain(res, 500, st.error().message());
  // The callers read this status to learn whether the picture was stored, as nothing is returned.
  res.status = 200;
}

void teamLogo(const Ctx& c, const web::Request& req, web::Response& res) {
  auto j = readJson(req, res);
  if (!j) return;
  std::string slug = slugify(trimmed(stringMember(*j, "team")));
  if (slug.empty()) return plain(res, 400, "nom d'equipe invalide");
  fs::path dir = c.hudDir / "logos";
  if (auto st = makeDirs(dir); !st) return plain(res, 500, st.error().message());
  // Only the JSON value true removes; 1 or "true" does not.
  bool remove = j->is_object() && j->contains("remove") && (*j)["remove"] == true;
  std::string libTeam = trimmed(stringMember(*j, "libTeam"));
  std::string from = trimmed(stringMember(*j, "from"));
  // One action per request, in this order of precedence: remove, libTeam, from, then an uploaded
  // picture.
  if (remove) {
    removeMedia(dir, slug);
  } else if (!libTeam.empty()) {
    TeamLib lib = scanTeamLib(c.hudDir / "teamlib");
    auto it = lib.logos.find(slugify(libTeam));
    // An unknown library team keeps the current logo.
    if (it == lib.logos.end()) return plain(res, 404, "logo introuvable dans la bibliothèque");
    if (auto st = copyFromLib(it->second, dir, slug); !st)
      return plain(res, 500, st.error().message());
  } else if (!from.empty()) {
    std::string src = slugify(from);
    // A source that is the target itself has nothing to copy, so it is refused like a name without
    // a slug.
    if (src.empty() || src == slug) return plain(res, 400, "logo source invalide");
    fs::path found;
    // Entries come sorted, so with both "foo.jpg" and "foo.png" present the first is copied. A
    // "foo.txt" is passed over.
    for (const auto& f : entriesOf(dir, false))
      if (stemOf(platform::pathText(f.filename())) == src &&
          !pictureExt(platform::pathText(f.filename())).empty()) {
        found = f;
        break;
      }
    if (found.empty()) return plain(res, 404, "logo introuvable dans la base");
    auto bytes = readFile(found);
    if (!bytes) return plain(res, 500, bytes.error().message());
    if (auto st = replaceMedia(dir, slug, pictureExt(platform::pathText(found.filename())), *bytes);
        !st)
      return plain(res, 500, st.error().message());
  } else {
    upload(res, dir, slug, stringMember(*j, "name"), stringMember(*j, "data"));
    // The error reply is already written, and leaving here keeps the counter unchanged.
    if (res.status != 200) return;
  }
  // Bumped after the files have changed, so a page that reacts to the counter does not fetch the
  // old picture.
  c.hud.bumpLogoRev();
  res.status = 200;
}

void playerPhoto(const Ctx& c, const web::Request& req, web::Response& res) {
  auto j = readJson(req, res);
  if (!j) return;
  std::string slug = slugify(trimmed(stringMember(*j, "name")));
  if (slug.empty()) return plain(res, 400, "pseudo invalide");
  fs::path dir = c.hudDir / "players";
  if (auto st = makeDirs(dir); !st) return plain(res, 500, st.error().message());
  std::string nick = trimmed(stringMember(*j, "libNick"));
  if (!nick.empty()) {
    // Photos are indexed across all team folders, so the nickname alone finds one.
    TeamLib lib = scanTeamLib(c.hudDir / "teamlib");
    auto it = lib.photos.find(slugify(nick));
    if (it == lib.photos.end()) return plain(res, 404, "photo introuvable dans la bibliothèque");
    if (auto st = copyFromLib(it->second, dir, slug); !st)
      return plain(res, 500, st.error().message());
  } else {
    upload(res, dir, slug, stringMember(*j, "file"), stringMember(*j, "data"));
    if (res.status != 200) return;
  }
  c.hud.bumpPhotoRev();
  res.status = 200;
}

}  // namespace

// The prefix goes only when a separator follows it: "Team_Foo" gives "Foo", "Teamwork" stays
// whole, and so does a bare "Team". A name such as "Team -" ends up empty.
std::string cleanTeamName(std::string_view name) {
  std::string s = trimmed(name);
  if (s.size() > 4 && lower(s.substr(0, 4)) == "team") {
    size_t i = 4;
    while (i < s.size() && (s[i] == '_' || s[i] == ' ' || s[i] == '-')) ++i;
    if (i > 4) s = trimmed(s.substr(i));
  }
  return s;
}

json payloadSlugs(const json& payload) {
  json out = json::object();
  auto add = [&](const json* name, bool team) {
    if (!name || !name->is_string()) return;
    std::string shown =
        team ? cleanTeamName(name->get_ref<const std::string&>()) : name->get<std::string>();
    // A name met twice keeps its first entry, and the key is the cleaned name for game teams but
    // the name as sent for the others.
    if (!shown.empty() && !out.contains(shown)) out[shown] = slugify(shown);
  };
  // Gives a null pointer for a missing member or a parent that is not an object, so an incomplete
  // payload loses entries instead of throwing.
  auto member = [](const json& j, const char* key) -> const json* {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  if (const json* map = member(payload, "map"))
    for (const char* side : {"team_ct", "team_t"})
      if (const json* t = member(*map, side)) add(member(*t, "name"), true);
  if (const json* o = member(payload, "options"))
    for (const char* key : {"teamCtName", "teamTName"}) add(member(*o, key), false);
  if (const json* veto = member(payload, "veto"); veto && veto->is_array())
    for (const auto& step : *veto)
      for (const char* key : {"pickedBy", "winner"}) add(member(step, key), false);
  if (const json* players = member(payload, "allplayers"); players && players->is_object())
    for (const auto& [id, p] : players->items()) add(member(p, "name"), false);
  if (const json* p = member(payload, "player")) add(member(*p, "name"), false);
  return out;
}

// ".jpg" and ".jpeg" stay distinct, so replaceMedia treats them as two different files of one
// slug.
std::string pictureExt(std::string_view fileName) {
  std::string ext = web::lowerExtension(fileName);
  static const char* kExts[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"};
  for (const char* e : kExts)
    if (ext == e) return ext;
  return {};
}

// With "foo.jpg" stored, a new "foo.png" is written first and "foo.jpg" removed after; if the
// write fails, "foo.jpg" is still there. The returned status reflects the write, not the removals.
Status replaceMedia(const fs::path& dir, const std::string& slug, const std::string& ext,
                    std::string_view bytes) {
  if (slug.empty() || ext.empty()) return Error("nom de fichier invalide");
  if (auto st = makeDirs(dir); !st) return st;
  const std::string keep = slug + ext;
  if (auto st = writeFileAtomic(dir / keep, bytes, 0644); !st)
    return st.error().wrap("écriture impossible");
  for (const auto& f : entriesOf(dir, false)) {
    std::string name = platform::pathText(f.filename());
    // The stem must match exactly, so "foo-2.png" survives a change of "foo", and the file just
    // written is spared by its full name.
    if (name != keep && stemOf(name) == slug) {
      std::error_code ec;
      fs::remove(f, ec);
    }
  }
  return okStatus();
}

void removeMedia(const fs::path& dir, const std::string& slug) {
  for (const auto& f : entriesOf(dir, false))
    if (stemOf(platform::pathText(f.filename())) == slug) {
      std::error_code ec;
      fs::remove(f, ec);
    }
}

bool hasMedia(const fs::path& dir, const std::string& slug) {
  // A file named ".png" has an empty stem and would match an empty slug.
  if (slug.empty()) return false;
  for (const auto& f : entriesOf(dir, false))
    if (stemOf(platform::pathText(f.filename())) == slug) return true;
  return false;
}

// Two folders with the same slug share one logo entry, and the later path in sorted order wins;
// within a folder "logo.png" beats "logo.jpg" the same way. A folder without a logo still
// contributes its photos.
TeamLib scanTeamLib(const fs::path& libDir) {
  TeamLib lib;
  for (const auto& team : entriesOf(libDir, true)) {
    std::string teamName = platform::pathText(team.filename());
    std::string teamSlug = slugify(teamName);
    for (const auto& f : entriesOf(team, false)) {
      std::string name = platform::pathText(f.filename());
      if (pictureExt(name).empty()) continue;
      std::string stem = stemOf(name);
      if (lower(stem) == "logo") {
        if (!teamSlug.empty()) lib.logos[teamSlug] = {f, teamName};
      } else if (auto s = slugify(stem); !s.empty()) {
        lib.photos[s] = {f, stem};
      }
    }
  }
  return lib;
}

json teamLibIndex(const TeamLib& lib) {
  auto list = [](const std::map<std::string, LibEntry>& m) {
    std::vector<std::pair<std::string, std::string>> v;
    // The name comes first in the pair so the sort goes by name, then by slug. The comparison is
    // by bytes, which puts capitals before small letters.
    for (const auto& [slug, e] : m) v.emplace_back(e.name, slug);
    std::sort(v.begin(), v.end());
    json out = json::array();
    for (const auto& [name, slug] : v) out.push_back({{"slug", slug}, {"name", name}});
    return out;
  };
  return {{"teams", list(lib.logos)}, {"players", list(lib.photos)}};
}

void registerMediaRoutes(web::Routes& routes, Hud& hud, const fs::path& hudDir) {
  // The handlers hold this context by shared pointer, so it lives as long as any of them.
  auto c = std::make_shared<const Ctx>(Ctx{hud, hudDir});
  routes.handle(
      "/api/team-logo", web::Methods::Post, [c](auto& req, auto& res) { teamLogo(*c, req, res); },
      kMediaRouteLimit);
  routes.handle(
      "/api/player-photo", web::Methods::Post,
      [c](auto& req, auto& res) { playerPhoto(*c, req, res); }, kMediaRouteLimit);
  routes.handle("/api/teamlib", web::Methods::Any, [c](auto&, auto& res) {
    // The folder is created on the first listing. A failure is ignored because the scan then just
    // gives two empty lists.
    fs::path dir = c->hudDir / "teamlib";
    (void)makeDirs(dir);
    res.setContent(teamLibIndex(scanTeamLib(dir)).dump(), "application/json");
  });
}

}  // namespace brivo::hud

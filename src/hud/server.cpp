#include "hud/server.h"

#include <algorithm>
#include <vector>

#include "common/files.h"
#include "common/slug.h"
#include "common/strings.h"
#include "hud/media.h"
#include "platform/fileio.h"
#include "web/flags.h"
#include "web/static_files.h"
#include "web/upload.h"

namespace brivo::hud {
namespace fs = std::filesystem;

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

void plain(web::Response& res, int status, const std::string& text) {
  res.status = status;
  res.setContent(text, kText);
}

void notFound(web::Response& res) { plain(res, 404, "404 page not found\n"); }

// Regular files of a folder, in name order.
std::vector<std::string> listFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) out.push_back(platform::pathText(it->path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Name without its extension (the part from the last ".").
std::string stemOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Third piece of the path split at "/" into at most three pieces.
std::optional<std::string> thirdPiece(const std::string& path) {
  auto a = path.find('/');
  if (a == std::string::npos) return std::nullopt;
  auto b = path.find('/', a + 1);
  if (b == std::string::npos) return std::nullopt;
  return path.substr(b + 1);
}

// A media file with Cache-Control "no-cache" when it is served. Pictures
// come from uploads and the internet: a sandboxed answer keeps a hostile SVG
// from running script on the HUD's origin when opened directly.
void serveMedia(const web::Request& req, web::Response& res, const fs::path& file,
                const fs::path& dir) {
  web::serveUntrustedFile(req, res, file, dir);
  if (res.status / 100 == 2) res.setHeader("Cache-Control", "no-cache");
}

// Whether a path of the HUD folder is one of the program's own pages (an
// HTML file at its top, written from the program at every start), the only
// documents there that run script. Everything else may come from an upload,
// a download or the user's library (logos, players, branding, teamlib,
// mapshots, the highlights' avatar) and is served sandboxed; for pictures,
// scripts, styles and fonts loaded by a page the policy changes nothing.
bool ownPage(const std::string& urlPath) {
  auto rel = web::cleanUrlPath(urlPath);
  return rel && rel->find('/') == std::string::npos && web::lowerExtension(*rel) == ".html";
}

// The routes' shared inputs.
struct Ctx {
  Hud& hud;
  HudServerOptions opts;
};

void serveStatic(const Ctx& c, const web::Request& req, web::Response& res) {
  if (req.path == "/index.html") return res.redirect("/", 301);
  std::string p = req.path == "/" ? "/index.html" : req.path;
  auto file = web::pathInFolder(c.opts.hudDir, p);
  if (!file) return plain(res, 403, "403 Forbidden\n");
  res.setHeader("Cache-Control", "no-cache, must-revalidate");
  if (ownPage(p))
    web::serveFile(req, res, *file, c.opts.hudDir);
  else
    web::serveUntrustedFile(req, res, *file, c.opts.hudDir);
}

void root(const Ctx& c, const web::Request& req, web::Response& res) {
  if (req.method == "POST") {
    res.status = c.hud.ingest(req.body);
    if (res.status == 200 && c.opts.onPost)
      if (auto st = c.hud.state()) c.opts.onPost(*st);
    return;
  }
  serveStatic(c, req, res);
}

void media(const Ctx& c, const web::Request& req, web::Response& res, const char* folder) {
  auto piece = thirdPiece(req.path);
  if (!piece) return notFound(res);
  const std::string slug = slugFromPath(*piece);
  if (slug.empty()) return notFound(res);
  fs::path dir = c.opts.hudDir / folder;
  for (const auto& name : listFiles(dir))
    if (stemOf(name) == slug) return serveMedia(req, res, dir / name, dir);
  notFound(res);
}

void mapshot(const Ctx& c, const web::Request& req, web::Response& res) {
  auto piece = thirdPiece(req.path);
  if (!piece) return notFound(res);
  std::string map = toLower(*piece);
  if (map.empty() || map.size() > 40) return notFound(res);
  for (char ch : map)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return notFound(res);
  fs::path shots = c.opts.hudDir / "mapshots";
  for (const auto& name : listFiles(shots))
    if (toLower(stemOf(name)) == map) return serveMedia(req, res, shots / name, shots);
  fs::path maps = c.opts.hudDir / "maps";
  fs::path fallback = maps / (map + ".png");
  if (!fileExists(fallback)) return notFound(res);
  serveMedia(req, res, fallback, maps);
}

// Removes every "title.*" of the branding folder but `keep`.
void removeTitleFiles(const fs::path& dir, const std::string& keep = {}) {
  for (const auto& name : listFiles(dir))
    if (name.size() >= 6 && name.compare(0, 6, "title.") == 0 && name != keep) {
      std::error_code ec;
      fs::remove(dir / name, ec);
    }
}

// The current title media stays in place until its replacement is checked
// and written whole; only then are the older "title.*" files removed.
void titleMedia(const Ctx& c, const web::Request& req, web::Response& res) {
  auto j = readJson(req, res);
  if (!j) return;
  fs::path dir = c.opts.hudDir / "branding";
  auto member = [&](const char* k) -> const json* {
    if (!j->is_object()) return nullptr;
    auto it = j->find(k);
    return it == j->end() ? nullptr : &*it;
  };
  if (auto r = member("remove"); r && r->is_boolean() && r->get<bool>()) {
    removeTitleFiles(dir);
    c.hud.setTitleMedia("");
    res.status = 200;
    return;
  }
  std::string name, data;
  if (auto n = member("name"); n && n->is_string()) name = n->get<std::string>();
  if (auto d = member("data"); d && d->is_string()) data = d->get<std::string>();
  const std::string ext = web::lowerExtension(name);
  static const char* kExts[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".webm", ".mp4"};
  if (std::find(std::begin(kExts), std::end(kExts), ext) == std::end(kExts))
    return plain(res, 400, "format non supporte");
  auto bytes = web::decodeDataUrl(data);
  if (!bytes) return plain(res, 400, "base64 invalide\n");
  std::string file = "title" + ext;
  (void)makeDirs(dir);
  // Written under a temporary name and renamed over `file`.
  if (auto s = writeFileAtomic(dir / file, *bytes, 0644); !s)
    return plain(res, 500, "écriture impossible\n");
  removeTitleFiles(dir, file);
  c.hud.setTitleMedia(file);
  res.status = 200;
}

}  // namespace

std::optional<json> readJson(const web::Request& req, web::Response& res) {
  json j = jsonDepthWithin(req.body, kMaxJsonDepth) ? json::parse(req.body, nullptr, false)
                                                    : json(json::value_t::discarded);
  if (j.is_discarded()) {
    plain(res, 400, "JSON invalide\n");
    return std::nullopt;
  }
  return j;
}

web::ServerOptions hudServerOptions(int port, const HudServerOptions& opts) {
  web::ServerOptions o;
  o.port = port;
  o.writeTimeout = opts.writeTimeout;
  o.maxStreams = std::max(opts.maxEventClients, o.maxStreams);
  // hudReadJSON's answer: a body too large is no JSON the HUD can take.
  o.tooLarge = {400, "JSON invalide"};
  return o;
}

std::unique_ptr<web::Server> makeHudServer(web::Routes routes, int port, LoggerPtr log,
                                           const HudServerOptions& opts) {
  return std::make_unique<web::Server>(std::move(routes), hudServerOptions(port, opts),
                                       std::move(log));
}

void registerHudRoutes(web::Routes& routes, Hud& hud, const HudServerOptions& opts) {
  auto c = std::make_shared<const Ctx>(Ctx{hud, opts});
  web::EventHubOptions ho = hud.events().options();
  ho.maxClients = opts.maxEventClients;
  ho.keepAlive = opts.idlePing;
  ho.busyText = "trop de pages connectées au HUD";
  hud.events().setOptions(ho);
  if (!opts.hudDir.empty()) hud.setPictureFolder(opts.hudDir);

  const auto any = web::Methods::Any;
  routes.handleEvents("/events", hud.events());
  routes.handlePrefix("/logo/", any, [c](auto& req, auto& res) { media(*c, req, res, "logos"); });
  routes.handlePrefix("/photo/", any,
                      [c](auto& req, auto& res) { media(*c, req, res, "players"); });
  routes.handlePrefix("/mapshot/", any, [c](auto& req, auto& res) { mapshot(*c, req, res); });
  // Opening a folder is an action: a plain link or picture of any page must
  // not trigger it.
  // The veto cards' pictures, and the radar's (maps/<map>.png).
  for (const auto& [route, folder] :
       {std::pair{"/api/open-mapshots", "mapshots"}, std::pair{"/api/open-maps", "maps"}})
    routes.handle(route, web::Methods::Post, [c, folder = std::string(folder)](auto&, auto& res) {
      fs::path dir = c->opts.hudDir / folder;
      (void)makeDirs(dir);
      if (c->opts.opener) (void)c->opts.opener->openFolder(dir);
      res.status = 200;
    });
  routes.handle(
      "/api/options", web::Methods::Post,
      [c](auto& req, auto& res) {
        auto j = readJson(req, res);
        if (!j) return;
        if (!j->is_object() && !j->is_null()) return plain(res, 400, "JSON invalide\n");
        if (auto st = c->hud.setOptions(*j); !st)
          return plain(res, 500, st.error().message() + "\n");
        res.status = 200;
      },
      kJsonRouteLimit);
  routes.handle(
      "/api/veto", web::Methods::Post,
      [c](auto& req, auto& res) {
        auto j = readJson(req, res);
        if (!j) return;
        if (!j->is_array() && !j->is_null()) return plain(res, 400, "JSON invalide\n");
        if (auto st = c->hud.setVeto(*j); !st) return plain(res, 500, st.error().message() + "\n");
        res.status = 200;
      },
      kJsonRouteLimit);
  routes.handle(
      "/api/series", web::Methods::Post,
      [c](auto& req, auto& res) {
        auto j = readJson(req, res);
        if (!j) return;
        if (auto st = c->hud.setSeries(*j); !st)
          return plain(res, 500, st.error().message() + "\n");
        res.status = 200;
      },
      kJsonRouteLimit);
  registerMediaRoutes(routes, hud, opts.hudDir);
  web::registerFlagRoutes(routes);
  routes.handle(
      "/api/title-media", web::Methods::Post,
      [c](auto& req, auto& res) { titleMedia(*c, req, res); }, kTitleMediaLimit);
  routes.handlePrefix(
      "/", any, [c](auto& req, auto& res) { root(*c, req, res); }, kIngestLimit);
}

}  // namespace brivo::hud

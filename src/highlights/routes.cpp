#include "highlights/routes.h"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "common/assets.h"
#include "common/files.h"
#include "common/json_number.h"
#include "common/strings.h"
#include "common/version.h"
#include "highlights/card.h"
#include "platform/fileio.h"
#include "web/static_files.h"
#include "web/upload.h"

namespace brivo::highlights {

namespace fs = std::filesystem;
using nlohmann::json;

std::string queryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x80 && std::isalnum(u)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

namespace {

using Deps = std::shared_ptr<const HighlightRouteDeps>;

void answerJson(web::Response& res, const json& obj) {
  res.status = 200;
  res.setHeader("Cache-Control", "no-store");
  res.setContent(obj.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void answerEmpty(web::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

Status saveConfigChange(const HighlightRouteDeps& d, const std::function<void(Config&)>& change) {
  Status st = d.config->modify(
      [&](Config& c) {
        change(c);
        return okStatus();
      },
      [&](const Config& next) {
        const Config before = d.config->get();
        return saveConfig(next, d.configPath, *d.cipher, &before);
      });
  if (!st) return st;
  const Config now = d.config->get();
  d.status->stHighlightsEnabled.store(now.highlights);
  d.status->hlMineOnly.store(now.highlightsMineOnly);
  return okStatus();
}

void serveNoCache(const web::Request& req, web::Response& res, const std::optional<fs::path>& file,
                  const fs::path& root) {
  if (!file) return answerEmpty(res, 404);
  res.setHeader("Cache-Control", "no-cache");
  web::serveUntrustedFile(req, res, *file, root);  // an uploaded or chosen picture
}

// --- switch, generation ----------------------------------------------------

void routeEnable(const HighlightRouteDeps& d, const web::Request& req, web::Response& res) {
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return web::answerText(res, 400, "JSON invalide");
  bool on = false;
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return web::answerText(res, 400, "JSON invalide");
    on = it->get<bool>();
  }
  if (auto st = saveConfigChange(d, [on](Config& c) { c.highlights = on; }); !st)
    return web::answerText(res, 500, "écriture échouée");
  d.log->info(">>> [web] Temps forts {}.", on ? "activés" : "désactivés");
  answerEmpty(res, 204);
}

void routeGenerate(const HighlightRouteDeps& d, web::Response& res) {
  if (auto st = d.maker->requestGeneration(); !st)
    return web::answerText(res, 409, st.error().message());
  d.log->info(">>> [web] Génération des temps forts lancée.");
  answerEmpty(res, 204);
}

void routeProgress(const HighlightRouteDeps& d, web::Response& res) {
  const auto s = d.maker->progress().snapshot();
  answerJson(res, {{"running", s.running}, {"pct", progressPercent(s)}, {"label", s.label}});
}

// The day reel built while no generation runs (they share the working files).
Result<fs::path> dayReelAlone(const HighlightRouteDeps& d) {
  if (!d.maker->progress().tryBegin()) return Error("génération déjà en cours");
  d.maker->progress().set(1);
  auto r = d.maker->buildDayReel();
  d.maker->progress().step("Compilation du jour");
  d.maker->progress().end();
  return r;
}

void routeDay(const HighlightRouteDeps& d, web::Response& res) {
  auto r = dayReelAlone(d);
  if (!r) return web::answerText(res, 409, r.error().message());
  d.log->info(">>> [web] Compil du jour mise à jour : {}.", platform::pathText(*r));
  answerJson(res, {{"file", platform::pathText(r->filename())}});
}

// --- broadcast -------------------------------------------------------------

void routeBroadcast(const HighlightRouteDeps& d, const web::Request& req, web::Response& res) {
  std::string name;
  auto j = json::parse(req.body, nullptr, false);
  if (!j.is_discarded() && j.is_object())
    if (auto it = j.find("name"); it != j.end() && it->is_string()) name = it->get<std::string>();
  fs::path video;
  if (!name.empty()) {
    auto p = safeVideoPath(d.maker->dir(), name);
    if (!p) return web::answerText(res, 404, "fichier introuvable");
    video = *p;
  } else {
    video = d.maker->latestDayReel();
    if (video.empty()) {
      auto built = dayReelAlone(d);
      if (!built) {
        if (built.error().message() == "génération déjà en cours")
          return web::answerText(res, 409, built.error().message());
        return web::answerText(res, 409, "aucune vidéo à diffuser — capture puis génère d'abord");
      }
      video = *built;
    }
  }
  const std::string rel = relPath(d.maker->dir(), video);
  if (rel.empty()) return web::answerText(res, 400, "fichier hors dossier");
  d.maker->cast().push("play", "/highlights/video?name=" + queryEscape(rel));
  d.log->info(">>> [web] Diffusion des temps forts : {}", rel);
  answerJson(res, {{"file", platform::pathText(video.filename())}});
}

void routeVideo(const HighlightRouteDeps& d, const web::Request& req, web::Response& res) {
  auto p = safeVideoPath(d.maker->dir(), req.param("name"));
  if (!p) return web::answerText(res, 404, "404 page not found");
  web::serveUntrustedFile(req, res, *p, d.maker->dir());
}

void routeBoxPage(const HighlightRouteDeps& d, web::Response& res) {
  // A highlightbox.html in the data folder replaces the built-in page.
  std::string page;
  if (auto f = readFile(d.dataDir / "highlightbox.html"); f)
    page = std::move(*f);
  else if (auto a = asset("highlightbox.html"); a)
    page = std::string(*a);
  res.status = 200;
  res.setHeader("Cache-Control", "no-store");
  res.setContent(page, "text/html; charset=utf-8");
}

void routeBoxEvents(const HighlightRouteDeps& d, const web::Request& req, web::Response& res) {
  const auto c = d.maker->cast().get();
  json j = {{"id", c.id}, {"ver", kVersion}};
  if (req.digitsParam("since") < c.id) {
    j["cmd"] = c.cmd;
    j["url"] = c.url;
  }
  answerJson(res, j);
}

void routeOpen(const HighlightRouteDeps& d, const fs::path& dir, web::Response& res) {
  (void)makeDirs(dir);
  if (d.opener)
    if (auto st = d.opener->openFolder(dir); !st)
      d.log->warn("Ouverture du dossier impossible : {}", st.error().message());
  answerEmpty(res, 204);
}

// --- style and images ------------------------------------------------------

void routeStyle(const HighlightRouteDeps& d, const web::Request& req, web::Response& res) {
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return web::answerText(res, 400, "JSON invalide");
  std::string color, resolution, quality;
  int size = 0, x = 0, y = 0;
  bool bad = false;
  try {
    auto text = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto number = [&](const char* k, int& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) {
        auto n = it->is_number_integer() ? jsonInteger<int>(*it) : std::nullopt;
        if (!n)
          bad = true;
        else
          out = *n;
      }
    };
    text("hlCardColor", color);
    text("hlResolution", resolution);
    text("hlQuality", quality);
    number("hlCardSize", size);
    number("hlCounterX", x);
    number("hlCounterY", y);
  } catch (const json::exception&) {
    bad = true;
  }
  if (bad) return web::answerText(res, 400, "JSON invalide");
  Status st = saveConfigChange(d, [&](Config& c) {
    if (!color.empty()) c.hlCardColor = color;
    if (!resolution.empty()) c.hlResolution = resolution;
    if (!quality.empty()) c.hlQuality = quality;
    if (size > 0) c.hlCardSize = size;
    c.hlCounterX = x;
    c.hlCounterY = y;
  });
  if (!st) return web::answerText(res, 500, "écriture échouée");
  answerEmpty(res, 204);
}

void routeAvatarUpload(const HighlightRouteDeps& d, const web::Request& req, web::Response& res) {
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return web::answerText(res, 400, "JSON invalide");
  std::string file, data;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = toLower(it.key());
    if (k != "file" && k != "data") continue;
    if (it->is_null()) continue;
    if (!it->is_string()) return web::answerText(res, 400, "JSON invalide");
    (k == "file" ? file : data) = it->get<std::string>();
  }
  const std::string ext = web::lowerExtension(file);
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp")
    return web::answerText(res, 400, "format non supporté (png/jpg/webp)");
  const auto bytes = web::decodeDataUrl(data);
  if (!bytes || bytes->empty()) return web::answerText(res, 400, "image invalide");

  // The new picture is written and checked aside; the old one goes only
  // once it is in place.
  if (auto st = makeDirs(d.hudDir); !st) return web::answerText(res, 500, "écriture échouée");
  const fs::path target = d.hudDir / ("hl_avatar" + ext);
  const fs::path tmp = tempPathFor(target);
  if (auto st = platform::writeFileDurably(tmp, *bytes, 0644, target); !st)
    return web::answerText(res, 500, "écriture échouée");
  std::error_code ec;
  if (auto ok = checkUserImage(tmp); !ok) {
    fs::remove(tmp, ec);
    return web::answerText(res, 400, "image invalide");
  }
  if (auto st = platform::replaceFile(tmp, target); !st) {
    fs::remove(tmp, ec);
    return web::answerText(res, 500, "écriture échouée");
  }
  for (const char* other : {".png", ".jpg", ".jpeg", ".webp"})
    if (ext != other) fs::remove(d.hudDir / (std::string("hl_avatar") + other), ec);
  d.log->info(">>> [web] Avatar des temps forts enregistré (hl_avatar{}).", ext);
  answerEmpty(res, 204);
}

}  // namespace

void registerHighlightRoutes(web::Routes& routes, HighlightRouteDeps deps) {
  if (!deps.log) deps.log = makeNullLogger();
  auto d = std::make_shared<const HighlightRouteDeps>(std::move(deps));
  using web::Methods;
  using Req = const web::Request&;
  using Res = web::Response&;

  routes.handle("/highlights/status", Methods::Any, [d](Req, Res res) {
    answerJson(res, {{"enabled", d->status->stHighlightsEnabled.load()},
                     {"count", d->tracker ? d->tracker->count() : 0}});
  });
  routes.handle(
      "/highlights/enable", Methods::Post, [d](Req req, Res res) { routeEnable(*d, req, res); },
      kMaxSwitchBody);
  routes.handle("/highlights/generate", Methods::Post,
                [d](Req, Res res) { routeGenerate(*d, res); });
  routes.handle("/highlights/progress", Methods::Any,
                [d](Req, Res res) { routeProgress(*d, res); });
  routes.handle("/highlights/video", Methods::Any,
                [d](Req req, Res res) { routeVideo(*d, req, res); });
  routes.handle(
      "/highlights/broadcast", Methods::Post,
      [d](Req req, Res res) { routeBroadcast(*d, req, res); }, kMaxSwitchBody);
  routes.handle("/highlights/broadcast/stop", Methods::Post, [d](Req, Res res) {
    d->maker->cast().push("stop", "");
    d->log->info(">>> [web] Diffusion des temps forts arrêtée.");
    answerEmpty(res, 204);
  });
  routes.handle("/highlightbox", Methods::Any, [d](Req, Res res) { routeBoxPage(*d, res); });
  routes.handle("/highlightbox/events", Methods::Any,
                [d](Req req, Res res) { routeBoxEvents(*d, req, res); });
  routes.handle("/highlights/open", Methods::Post,
                [d](Req, Res res) { routeOpen(*d, d->maker->dir(), res); });
  routes.handle("/highlights/imgfolder", Methods::Post,
                [d](Req, Res res) { routeOpen(*d, d->hudDir, res); });
  routes.handle("/highlights/day", Methods::Post, [d](Req, Res res) { routeDay(*d, res); });
  routes.handle("/highlights/previewbg", Methods::Any, [d](Req req, Res res) {
    serveNoCache(req, res, previewBgFile(d->hudDir), d->hudDir);
  });
  routes.handle("/highlights/frame", Methods::Any, [d](Req, Res res) {
    if (!d->framePng) return answerEmpty(res, 404);
    auto png = d->framePng();
    if (!png) return answerEmpty(res, 404);
    res.setHeader("Cache-Control", "no-cache");
    res.status = 200;
    res.setContent(std::move(*png), "image/png");
  });
  routes.handle(
      "/highlights/style", Methods::Post, [d](Req req, Res res) { routeStyle(*d, req, res); },
      kMaxStyleBody);
  routes.handle(
      "/highlights/avatar", Methods::GetPost,
      [d](Req req, Res res) {
        if (req.method == "POST") return routeAvatarUpload(*d, req, res);
        serveNoCache(req, res, avatarFile(d->hudDir), d->hudDir);
      },
      kMaxAvatarBody);
}

}  // namespace brivo::highlights

#include "hud/lookup.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "common/files.h"
#include "common/slug.h"
#include "common/strings.h"
#include "platform/fileio.h"

namespace brivo::hud {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUserAgent =
    "BrivoHUD/1.1 (CS2 broadcast overlay; contact: https://github.com/brivo-app/brivo/issues)";

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

std::string dropFilePrefix(std::string s) {
  if (s.size() >= 5 && toLower(s.substr(0, 5)) == "file:") s.erase(0, 5);
  return trimmed(s);
}

// "scheme://host[:port]" of an address, lower-cased; "" when it has none.
std::string originOf(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return "";
  auto end = url.find_first_of("/?#", p + 3);
  std::string o = toLower(url.substr(0, end));
  if (o.find('@') != std::string::npos) return "";  // no credentials in picture addresses
  return o;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

LookupAddresses lookupAddressesFromEnv() {
  LookupAddresses a;
  if (const char* v = std::getenv("BRIVO_LIQUIPEDIA_URL"); v && *v) a.liquipedia = v;
  if (const char* v = std::getenv("BRIVO_STEAM_COMMUNITY_URL"); v && *v) a.steam = v;
  while (!a.liquipedia.empty() && a.liquipedia.back() == '/') a.liquipedia.pop_back();
  while (!a.steam.empty() && a.steam.back() == '/') a.steam.pop_back();
  return a;
}

std::string pickEmblem(const std::string& team, const std::vector<std::string>& files) {
  static const std::regex mode("(light|dark|all)mode");
  static const std::regex year("(19|20)\\d{2}");
  const std::string prefix = toLower(team) + " ";
  std::string best;
  long bestScore = -1;
  for (const auto& f : files) {
    std::string name = f;
    std::replace(name.begin(), name.end(), '_', ' ');
    const std::string c = toLower(name);
    if (c.compare(0, prefix.size(), prefix) != 0) continue;
    std::smatch m;
    if (!std::regex_search(c, m, mode)) continue;
    if (c.find("full") != std::string::npos || c.find("academy") != std::string::npos ||
        c.find("icon") != std::string::npos)
      continue;
    const std::string kind = m[1].str();
    const int weight = kind == "dark" ? 3 : kind == "all" ? 2 : 1;
    std::smatch y;
    const long yr = std::regex_search(c, y, year) ? std::atol(y[0].str().c_str()) : 0;
    const long score = yr * 10 + weight;
    if (score > bestScore) {
      bestScore = score;
      best = name;
    }
  }
  return best;
}

std::string infoboxImage(const std::string& wikitext, bool darkFirst) {
  static const std::regex dark("\\|\\s*imagedark\\s*=\\s*([^|\\n]+)");
  static const std::regex plain("\\|\\s*image\\s*=\\s*([^|\\n]+)");
  std::smatch m;
  if (darkFirst && std::regex_search(wikitext, m, dark)) return dropFilePrefix(m[1].str());
  if (std::regex_search(wikitext, m, plain)) return dropFilePrefix(m[1].str());
  return "";
}

bool allowedPictureUrl(const std::string& url, const LookupAddresses& addrs) {
  const std::string o = originOf(url);
  if (o.empty()) return false;
  if (o == originOf(addrs.liquipedia) || o == originOf(addrs.steam)) return true;
  if (o.rfind("https://", 0) != 0) return false;
  std::string host = o.substr(8);
  if (auto colon = host.find(':'); colon != std::string::npos) {
    if (host.substr(colon) != ":443") return false;
    host.erase(colon);
  }
  return host == "liquipedia.net" || endsWith(host, ".liquipedia.net") ||
         host == "steamcommunity.com" || endsWith(host, ".steamstatic.com") ||
         host == "steamcdn-a.akamaihd.net";
}

std::string downloadedExt(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string ext = pictureExt(last);
  return ext.empty() ? ".png" : ext;
}

// ------------------------------------------------------------------- lookups

MediaLookups::MediaLookups(std::shared_ptr<Hud> hud, Options opts, TaskGroup& tasks, LoggerPtr log)
    : hud_(std::move(hud)),
      opts_(std::move(opts)),
      tasks_(tasks),
      log_(log ? std::move(log) : makeNullLogger()),
      http_(http::Limits{.timeout = 20s, .maxBody = 25u << 20}, kUserAgent) {}

MediaLookups::~MediaLookups() = default;

std::shared_ptr<MediaLookups> MediaLookups::start(std::shared_ptr<Hud> hud, Options opts,
                                                  TaskGroup& tasks, LoggerPtr log) {
  std::shared_ptr<MediaLookups> m(new MediaLookups(std::move(hud), std::move(opts), tasks, log));
  (void)makeDirs(m->opts_.hudDir / "teamlib");
  m->rescan();
  std::weak_ptr<MediaLookups> weak = m;
  tasks.every(m->opts_.rescanEvery, [weak] {
    if (auto s = weak.lock()) s->rescan();
  });
  return m;
}

void MediaLookups::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  cancel_.request_stop();
  std::lock_guard lk(pauseMu_);
  pauseCv_.notify_all();
}

void MediaLookups::rescan() {
  TeamLib lib = scanTeamLib(opts_.hudDir / "teamlib");
  const size_t logos = lib.logos.size(), photos = lib.photos.size();
  {
    std::lock_guard lk(libMu_);
    lib_ = std::move(lib);
  }
  if (logos + photos > 0)
    log_->info("Teamlib : {} logos, {} photos joueurs indexés.", logos, photos);
}

TeamLib MediaLookups::library() const {
  std::lock_guard lk(libMu_);
  return lib_;
}

void MediaLookups::onPost(const json& doc) {
  std::vector<Job> jobs;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  if (stopping_) return;
  // A name is looked at again at most every 5 s: posts come every 50 ms.
  auto due = [&](const std::string& key) {
    auto& at = lastLook_[key];
    if (at.time_since_epoch().count() != 0 && now - at < 5s) return false;
    at = now;
    return true;
  };
  if (const json* map = doc.is_object() && doc.contains("map") ? &doc["map"] : nullptr;
      map && map->is_object()) {
    auto opts = hud_->options();
    for (const char* side : {"ct", "t"}) {
      const std::string key = std::string("team_") + side;
      if (!map->contains(key) || !(*map)[key].is_object()) continue;
      std::string name = trimmed(
          (*opts).value(side == std::string("ct") ? "teamCtName" : "teamTName", std::string()));
      if (name.empty()) name = cleanTeamName((*map)[key].value("name", std::string()));
      if (!slugify(name).empty() && due("team:" + slugify(name)))
        jobs.push_back({Job::TeamLogo, name});
    }
  }
  if (doc.is_object() && doc.contains("allplayers") && doc["allplayers"].is_object()) {
    static const std::regex steamId("^\\d{17}$");
    for (const auto& [id, p] : doc["allplayers"].items()) {
      if (!p.is_object()) continue;
      const std::string name = p.value("name", std::string());
      if (!slugify(name).empty() && due("photo:" + slugify(name)))
        jobs.push_back({Job::LibPhoto, name});
      if (std::regex_match(id, steamId) && seenAvatars_.insert(id).second)
        jobs.push_back({Job::Avatar, id});
    }
  }
  if (jobs.empty()) return;
  for (auto& j : jobs) jobs_.push_back(std::move(j));
  if (working_) return;
  working_ = true;
  std::weak_ptr<MediaLookups> weak = weak_from_this();
  if (!tasks_.spawn([weak](std::stop_token st) {
        if (auto s = weak.lock()) s->work(st);
      }))
    working_ = false;
}

void MediaLookups::work(std::stop_token stop) {
  // The task group stopping cancels the request under way too.
  std::stop_callback cancelOnStop(stop, [this] { cancel_.request_stop(); });
  for (;;) {
    Job job;
    {
      std::lock_guard lk(mu_);
      if (jobs_.empty() || stopping_ || stop.stop_requested()) {
        jobs_.clear();
        working_ = false;
        idle_.notify_all();
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run(job);
  }
}

void MediaLookups::waitIdle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return !working_ && jobs_.empty(); });
}

bool MediaLookups::libraryCopy(bool logo, const std::string& slug) {
  LibEntry e;
  {
    std::lock_guard lk(libMu_);
    const auto& m = logo ? lib_.logos : lib_.photos;
    auto it = m.find(slug);
    if (it == m.end()) return false;
    e = it->second;
  }
  auto bytes = readFile(e.file);
  if (!bytes || bytes->empty()) return false;
  const std::string ext = pictureExt(platform::pathText(e.file.filename()));
  return !ext.empty() &&
         replaceMedia(opts_.hudDir / (logo ? "logos" : "players"), slug, ext, *bytes).ok();
}

void MediaLookups::run(const Job& job) {
  const fs::path logos = opts_.hudDir / "logos", players = opts_.hudDir / "players";
  if (job.kind == Job::TeamLogo) {
    const std::string slug = slugify(job.key);
    if (hasMedia(logos, slug)) return;
    if (libraryCopy(true, slug)) {
      log_->info("HUD : logo de « {} » depuis la bibliothèque locale.", job.key);
      hud_->bumpLogoRev();
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (!triedTeams_.insert(slug).second) return;
    }
    if (auto st = fetchTeamLogo(job.key); !st) {
      log_->info("HUD : pas de logo Liquipedia pour « {} » ({}) — monogramme utilisé.", job.key,
                 st.error().message());
    } else {
      log_->info("HUD : logo de « {} » téléchargé automatiquement.", job.key);
      hud_->bumpLogoRev();
    }
  } else if (job.kind == Job::LibPhoto) {
    const std::string slug = slugify(job.key);
    // The pages ask only for the photos the payload lists.
    if (!hasMedia(players, slug) && libraryCopy(false, slug)) hud_->refreshPictures();
  } else {
    const fs::path target = players / ("steam-" + job.key + ".jpg");
    if (fileExists(target)) return;
    auto page = get(opts_.addrs.steam + "/profiles/" + job.key + "/?xml=1", {},
                    http::Limits{.timeout = 10s, .maxBody = 1u << 20});
    if (!page || page->status != 200) return;
    static const std::regex avatar("<avatarFull><!\\[CDATA\\[(.*?)\\]\\]></avatarFull>");
    std::smatch m;
    if (!std::regex_search(page->body, m, avatar)) return;
    const std::string url = m[1].str();
    if (!allowedPictureUrl(url, opts_.addrs)) return;
    auto pic = get(url, {}, http::Limits{.timeout = 10s, .maxBody = 5u << 20});
    if (!pic || pic->status != 200 || pic->body.empty()) return;
    if (!makeDirs(players) || !writeFileAtomic(target, pic->body, 0644)) return;
    log_->info("HUD : avatar Steam téléchargé ({}).", job.key);
    hud_->refreshPictures();
  }
}

Result<http::Response> MediaLookups::get(const std::string& url,
                                         const http::Fields& headers) const {
  return get(url, headers, http_.defaults());
}

Result<http::Response> MediaLookups::get(const std::string& url, const http::Fields& headers,
                                         const http::Limits& limits) const {
  http::Request req;
  req.url = url;
  req.headers = headers;
  req.limits = limits;
  req.cancel = cancel_.get_token();
  return http_.send(req);
}

bool MediaLookups::pauseFor(std::chrono::milliseconds d) {
  std::unique_lock lk(pauseMu_);
  return !pauseCv_.wait_for(lk, d, [&] {
    std::lock_guard g(mu_);
    return stopping_;
  });
}

Result<std::string> MediaLookups::lqGet(const std::string& pathAndQuery) {
  auto r = get(opts_.addrs.liquipedia + pathAndQuery, {{"Accept-Encoding", "gzip"}});
  if (!r) return r.error();
  if (r->status != 200) return errorf("HTTP {}", r->status);
  return std::move(r->body);
}

Result<std::string> MediaLookups::resolveFile(const std::string& file) {
  if (!pauseFor(opts_.pause)) return Error("arrêt en cours");
  auto body =
      lqGet("/counterstrike/api.php?action=query&format=json&prop=imageinfo&iiprop=url&titles=" +
            http::queryEscape("File:" + file));
  if (!body) return body.error();
  json j = json::parse(*body, nullptr, false);
  if (j.is_object() && j.contains("query") && j["query"].is_object() &&
      j["query"].contains("pages") && j["query"]["pages"].is_object())
    for (const auto& [k, page] : j["query"]["pages"].items())
      if (page.is_object() && page.contains("imageinfo") && page["imageinfo"].is_array())
        for (const auto& info : page["imageinfo"])
          if (info.is_object() && info.contains("url") && info["url"].is_string())
            return info["url"].get<std::string>();
  return Error("fichier introuvable");
}

Status MediaLookups::downloadTo(const fs::path& dir, const std::string& slug,
                                const std::string& url) {
  if (!pauseFor(opts_.pause)) return Error("arrêt en cours");
  if (!allowedPictureUrl(url, opts_.addrs)) return Error("téléchargement impossible");
  auto r = get(url, {{"Accept-Encoding", "gzip"}});
  if (!r || r->status != 200 || r->body.empty()) return Error("téléchargement impossible");
  return replaceMedia(dir, slug, downloadedExt(url), r->body);
}

Status MediaLookups::fetchTeamLogo(const std::string& name) {
  const std::string slug = slugify(name);
  if (slug.empty()) return Error("nom invalide");
  std::lock_guard lk(lqMu_);
  auto body = lqGet(
      "/counterstrike/api.php?action=parse&format=json&redirects=1&prop=images%7Cwikitext&page=" +
      http::queryEscape(name));
  if (!body) return body.error();
  json j = json::parse(*body, nullptr, false);
  std::vector<std::string> images;
  std::string text;
  if (j.is_object() && j.contains("parse") && j["parse"].is_object()) {
    const json& p = j["parse"];
    if (p.contains("images") && p["images"].is_array())
      for (const auto& i : p["images"])
        if (i.is_string()) images.push_back(i.get<std::string>());
    if (p.contains("wikitext") && p["wikitext"].is_object())
      text = p["wikitext"].value("*", std::string());
  }
  if (images.empty() && text.empty()) return Error("page Liquipedia introuvable");
  std::string file = pickEmblem(name, images);
  if (file.empty()) file = infoboxImage(text, true);
  file = dropFilePrefix(file);
  if (file.empty()) return Error("pas de logo sur la page");
  auto url = resolveFile(file);
  if (!url) return url.error();
  return downloadTo(opts_.hudDir / "logos", slug, *url);
}

Status MediaLookups::fetchPlayerPhoto(const std::string& name) {
  const std::string slug = slugify(name);
  if (slug.empty()) return Error("pseudo invalide");
  std::lock_guard lk(lqMu_);
  auto body = lqGet(
      "/counterstrike/api.php?action=parse&format=json&redirects=1&prop=wikitext&section=0&page=" +
      http::queryEscape(name));
  if (!body) return body.error();
  json j = json::parse(*body, nullptr, false);
  std::string text;
  if (j.is_object() && j.contains("parse") && j["parse"].is_object() &&
      j["parse"].contains("wikitext") && j["parse"]["wikitext"].is_object())
    text = j["parse"]["wikitext"].value("*", std::string());
  if (text.empty()) return Error("page Liquipedia introuvable");
  const std::string file = infoboxImage(text, false);
  if (file.empty()) return Error("pas de photo sur la page");
  auto url = resolveFile(file);
  if (!url) return url.error();
  return downloadTo(opts_.hudDir / "players", slug, *url);
}

void registerLookupRoutes(web::Routes& routes, std::shared_ptr<MediaLookups> lookups) {
  auto handler = [lookups](bool team) {
    return [lookups, team](const web::Request& req, web::Response& res) {
      json j = json::parse(req.body, nullptr, false);
      const json* given = j.is_object() && j.contains("name") ? &j["name"] : nullptr;
      const std::string name =
          trimmed(given && given->is_string() ? given->get<std::string>() : std::string());
      if (name.empty()) {
        res.status = 400;
        res.setContent("nom manquant", "text/plain; charset=utf-8");
        return;
      }
      auto st = team ? lookups->fetchTeamLogo(name) : lookups->fetchPlayerPhoto(name);
      if (!st) {
        res.status = 404;
        res.setContent(st.error().message(), "text/plain; charset=utf-8");
        return;
      }
      if (team)
        lookups->hud().bumpLogoRev();
      else
        lookups->hud().bumpPhotoRev();
      res.status = 200;
    };
  };
  routes.handle("/api/fetch-team", web::Methods::Post, handler(true), 8192);
  routes.handle("/api/fetch-player", web::Methods::Post, handler(false), 8192);
}

}  // namespace brivo::hud

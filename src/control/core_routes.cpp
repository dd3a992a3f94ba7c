#include "control/core_routes.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/files.h"
#include "control/answers.h"
#include "control/core_state.h"

namespace brivo::control {
using nlohmann::json;

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all)
    if (t.t.joinable()) t.t.join();
}

void TaskGroup::run(std::function<void()> f) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  std::lock_guard lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
  for (auto& t : finished) t.t.join();
  tasks_.push_back(Task{std::thread([f = std::move(f), done] {
                          f();
                          done->store(true);
                        }),
                        done});
}

Status CoreState::saveAndPublish(const Config& next) {
  if (auto s = saveConfig(next, configPath(), *d.secrets); !s) return s;
  d.config->set(next);
  d.status->stHighlightsEnabled.store(next.highlights);
  d.status->hlMineOnly.store(next.highlightsMineOnly);
  return okStatus();
}

namespace {

bool hasTwitchKey(const Config& c) {
  return !c.streamKey.empty() && c.streamKey != kStreamKeyPlaceholder;
}

json capsJson(const GameCaps& g) {
  return {{"label", g.label},
          {"eloSource", g.eloSource},
          {"hud", g.hud},
          {"demos", g.demos},
          {"console", g.console}};
}

std::string knownGame(const std::string& g) { return isKnownGame(g) ? g : "cs2"; }

// A decimal number ("12", "12.5", "1e2"); no hex, infinities or NaN.
bool parseDecimal(const std::string& s, double& out) {
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

void routeStatus(CoreState& s, const web::Request&, web::Response& res) {
  answerJson(res, statusJson(s.d.config->get(), *s.d.status));
}

void routeShow(CoreState& s, const web::Request&, web::Response& res) {
  auto open = s.d.openWindow;
  if (!open) {
    std::string url = "http://localhost:" + std::to_string(s.d.port);
    open = [&s, url] {
      if (auto st = s.d.opener->openUrl(url); !st)
        s.d.log->warn("Ouverture du navigateur impossible : {}", st.error().message());
    };
  }
  s.runTask(std::move(open));
  answerNoContent(res);
}

void routeDelay(CoreState& s, const web::Request& req, web::Response& res) {
  double sec = 0;
  if (!parseDecimal(req.param("sec"), sec) || sec < 0)
    return answerText(res, 400, "paramètre 'sec' invalide");
  if (sec > 300) sec = 300;
  s.d.status->delayNs.store(static_cast<int64_t>(sec * 1e9));
  s.d.log->info(">>> [web] Délai réglé sur {:.1f} s", sec);
  if (s.d.filler.regenForDelay) s.d.filler.regenForDelay(static_cast<int>(sec));
  answerNoContent(res);
}

void routeFiller(CoreState& s, const web::Request& req, web::Response& res) {
  bool on = req.param("on") == "true";
  s.d.status->stFillerEnabled.store(on);
  s.d.log->info(">>> [web] Filler {}", on ? "activé" : "désactivé");
  answerNoContent(res);
}

json configAnswer(const Config& c, const relay::StatusValues& st) {
  return {{"fillerFile", c.fillerFile},
          {"fillerWidth", c.fillerWidth},
          {"fillerHeight", c.fillerHeight},
          {"fillerFps", c.fillerFps},
          {"transitionUp", c.transitionUp},
          {"transitionDown", c.transitionDown},
          {"progressivePercent", c.progressivePercent},
          {"replayWindowSec", c.replayWindowSec},
          {"overlayLabel", c.overlayLabel},
          {"overlayTextColor", c.overlayTextColor},
          {"overlayBgColor", c.overlayBgColor},
          {"overlayAccentColor", c.overlayAccentColor},
          {"overlayOpacity", c.overlayOpacity},
          {"overlaySize", c.overlaySize},
          {"highlights", c.highlights},
          {"highlightsMineOnly", c.highlightsMineOnly},
          {"hlCounterColor", c.hlCounterColor},
          {"hlCounterX", c.hlCounterX},
          {"hlCounterY", c.hlCounterY},
          {"hlCardColor", c.hlCardColor},
          {"hlResolution", c.hlResolution},
          {"hlQuality", c.hlQuality},
          {"hlCardSize", c.hlCardSize},
          {"fillerEnabled", st.stFillerEnabled.load()},
          {"hasStreamKey", hasTwitchKey(c)},
          {"twitchConnected", !c.oauthRefreshToken.empty()},
          {"twitchLogin", c.twitchLogin}};
}

void routeConfig(CoreState& s, const web::Request& req, web::Response& res) {
  if (req.method != "POST") return answerJson(res, configAnswer(s.d.config->get(), *s.d.status));
  auto decoded = decodeConfigBody(req.body);
  if (!decoded) return answerText(res, 400, "JSON invalide");
  Config next = std::move(*decoded);
  bool gameChanged = false;
  {
    std::lock_guard lk(s.saveMu);
    Config cur = s.d.config->get();
    if (next.streamKey.empty()) next.streamKey = cur.streamKey;
    if (next.hlCardColor.empty()) next.hlCardColor = cur.hlCardColor;
    if (next.hlResolution.empty()) next.hlResolution = cur.hlResolution;
    if (next.hlQuality.empty()) next.hlQuality = cur.hlQuality;
    if (next.hlCardSize == 0) next.hlCardSize = cur.hlCardSize;
    next.oauthRefreshToken = cur.oauthRefreshToken;
    next.twitchUserId = cur.twitchUserId;
    next.twitchLogin = cur.twitchLogin;
    if (!isKnownGame(next.game)) next.game = cur.game;
    gameChanged = next.game != cur.game;
    if (auto st = s.saveAndPublish(next); !st)
      return answerText(res, 500, "écriture échouée : " + st.error().message());
  }
  s.d.log->info(">>> [web] Réglages enregistrés.");
  if (s.d.registerChannel) s.runTask(s.d.registerChannel);
  answerJson(res, {{"gameChanged", gameChanged}});
}

void routeGame(CoreState& s, const web::Request& req, web::Response& res) {
  auto j = json::parse(req.body, nullptr, false);
  std::string game;
  if (!j.is_discarded() && j.is_object() && j.contains("game") && j["game"].is_string())
    game = j["game"].get<std::string>();
  if (!isKnownGame(game)) return answerText(res, 400, "jeu inconnu");
  bool changed = false;
  {
    std::lock_guard lk(s.saveMu);
    Config next = s.d.config->get();
    changed = next.game != game;
    next.game = game;
    if (auto st = s.saveAndPublish(next); !st)
      return answerText(res, 500, "écriture échouée : " + st.error().message());
  }
  s.d.log->info(">>> [web] Jeu suivi : {}", game);
  answerJson(res,
             {{"game", game}, {"gameCaps", capsJson(gameCaps(game))}, {"gameChanged", changed}});
}

void openAndAnswer(CoreState& s, const std::string& url, web::Response& res) {
  if (auto st = s.d.opener->openUrl(url); !st)
    s.d.log->warn("Ouverture du navigateur impossible : {}", st.error().message());
  answerNoContent(res);
}

}  // namespace

json statusJson(const Config& cfg, const relay::StatusValues& st) {
  std::string game = knownGame(cfg.game);
  json games = json::array();
  for (const char* k : {"cs2", "valorant"})
    games.push_back({{"value", k}, {"label", gameCaps(k).label}});
  return {{"delaySec", double(st.delayNs.load()) / 1e9},
          {"obsConnected", st.stOBSConnected.load()},
          {"mode", st.stMode.load() == 1 ? "filler" : "live"},
          {"fillerEnabled", st.stFillerEnabled.load()},
          {"hasTwitchKey", hasTwitchKey(cfg)},
          {"twitchConnected", !cfg.oauthRefreshToken.empty()},
          {"twitchLogin", cfg.twitchLogin},
          {"game", game},
          {"gameCaps", capsJson(gameCaps(game))},
          {"games", games},
          {"twitchRelayError", st.relayErr()},
          {"version", kVersion},
          {"overlayLabel", cfg.overlayLabel},
          {"overlayTextColor", cfg.overlayTextColor},
          {"overlayBgColor", cfg.overlayBgColor},
          {"overlayAccentColor", cfg.overlayAccentColor},
          {"overlayOpacity", cfg.overlayOpacity},
          {"overlaySize", cfg.overlaySize}};
}

Result<Config> decodeConfigBody(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("JSON invalide");
  // The types of the record's keys, read from an encoded record.
  static const json shape = json(configToJson(Config{}));
  for (auto& [key, v] : j.items()) {
    auto t = shape.find(key);
    if (t == shape.end() || v.is_null()) continue;
    bool ok = false;
    if (t->is_string())
      ok = v.is_string();
    else if (t->is_boolean())
      ok = v.is_boolean();
    else if (v.is_number_integer() || v.is_number_unsigned()) {
      auto n = v.is_number_unsigned() ? 0 : v.get<int64_t>();
      ok = v.is_number_unsigned()
               ? v.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
               : n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
    }
    if (!ok) return errorf("type invalide pour {}", key);
  }
  Config c;
  configFromJson(j, c);
  return c;
}

std::string fillerStoredName(const std::string& uploadedName) {
  auto slash = uploadedName.find_last_of("/\\");
  std::string base = slash == std::string::npos ? uploadedName : uploadedName.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return "filler_source.bin";
  std::string ext = base.substr(dot);
  bool plain = ext.size() > 1 && ext.size() <= 16;
  for (size_t i = 1; plain && i < ext.size(); ++i) {
    char c = ext[i];
    plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return "filler_source" + (plain ? ext : std::string(".bin"));
}

void registerCoreRoutes(web::Routes& routes, CoreDeps deps) {
  auto s = std::make_shared<CoreState>(std::move(deps));
  auto bind = [s](void (*f)(CoreState&, const web::Request&, web::Response&)) {
    return [s, f](const web::Request& req, web::Response& res) { f(*s, req, res); };
  };
  const auto& dir = s->d.baseDir;
  routes.handle("/", web::Methods::Any, [dir](const web::Request&, web::Response& res) {
    servePage(res, dir, "control.html", "control.html");
  });
  routes.handle("/overlay", web::Methods::Any, [dir](const web::Request&, web::Response& res) {
    servePage(res, dir, "overlay.html", "overlay.html");
  });
  auto logo = [dir](const web::Request&, web::Response& res) {
    serveFileOrAsset(res, dir, "logo.png", "logo.png", "image/png");
  };
  routes.handle("/logo.png", web::Methods::Any, logo);
  routes.handle("/favicon.ico", web::Methods::Any, logo);
  routes.handle("/status", web::Methods::Any, bind(routeStatus));
  routes.handle("/show", web::Methods::Post, bind(routeShow));
  routes.handle("/delay", web::Methods::Post, bind(routeDelay));
  routes.handle("/filler", web::Methods::Post, bind(routeFiller));
  routes.handle("/config", web::Methods::GetPost, bind(routeConfig));
  routes.handle("/game", web::Methods::Post, bind(routeGame));
  routes.handle("/open-download", web::Methods::Any, [s](const web::Request&, web::Response& res) {
    openAndAnswer(*s, s->d.productSite, res);
  });
  routes.handle("/open-stats", web::Methods::Any, [s](const web::Request&, web::Response& res) {
    openAndAnswer(*s, "http://localhost:" + std::to_string(s->d.port) + "/stats", res);
  });
  registerFillerUpload(routes, s);
}

}  // namespace brivo::control

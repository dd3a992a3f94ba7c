#include "control/core_routes.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/files.h"
#include "common/hotkey.h"
#include "control/answers.h"
#include "control/core_state.h"
#include "control/panel_page.h"
#include "web/web_font.h"

namespace brivo::control {
using nlohmann::json;

Status CoreState::modifyConfig(const std::function<Status(Config&)>& change) {
  Status st = d.config->modify(change, [this](const Config& next) {
    const Config before = d.config->get();
    return saveConfig(next, configPath(), *d.secrets, &before);
  });
  if (!st) return st;
  Config now = d.config->get();
  d.status->stHighlightsEnabled.store(now.highlights);
  d.status->hlMineOnly.store(now.highlightsMineOnly);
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
void routeStatus(CoreState& s, const web::Request&, web::Response& res) {
  answerJson(res, statusJson(s.d.config->get(), *s.d.status, s.d.hudPort));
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
  auto asked = parseDelaySeconds(req.param("sec"));
  if (!asked) return answerText(res, 400, "paramètre 'sec' invalide");
  double sec = requestDelay(*s.d.status, *asked).seconds;
  s.d.log->info(">>> [web] Délai réglé sur {:.1f} s", sec);
  if (s.d.filler.regenForDelay) s.d.filler.regenForDelay(static_cast<int>(sec));
  answerNoContent(res);
}

// Whole seconds from 1, as the panel sends them; absent or empty: the default.
std::optional<std::optional<int>> parseDumpSeconds(const std::string& text) {
  if (text.empty()) return std::optional<int>();
  int n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < 1) return std::nullopt;
  return std::optional<int>(n);
}

void routeDump(CoreState& s, const web::Request& req, web::Response& res) {
  auto asked = parseDumpSeconds(req.param("sec"));
  if (!asked) return answerText(res, 400, "paramètre 'sec' invalide");
  auto done = requestDump(*s.d.status, *asked);
  if (!done) return answerText(res, 409, done.error().message());
  s.d.log->info(">>> [web] Effacement : {} s retirées du différé.", (done->dumpedMs + 500) / 1000);
  answerJson(res, {{"dumpedMs", done->dumpedMs}, {"delaySec", done->delaySec}});
}

void routeFiller(CoreState& s, const web::Request& req, web::Response& res) {
  bool on = req.param("on") == "true";
  s.d.status->stFillerEnabled.store(on);
  s.d.log->info(">>> [web] Filler {}", on ? "activé" : "désactivé");
  answerNoContent(res);
}

json configAnswer(const Config& c, const StatusValues& st) {
  return {{"listenAddr", c.listenAddr},  // the panel shows OBS's server address
          {"fillerFile", c.fillerFile},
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
          {"dumpHotkey", c.dumpHotkey},
          {"fillerEnabled", st.stFillerEnabled.load()},
          {"hasStreamKey", hasTwitchKey(c)},
          // The key itself only through POST /ingest-key.
          {"hasIngestKey", !c.ingestKey.empty()},
          {"twitchConnected", !c.oauthRefreshToken.empty()},
          {"twitchLogin", c.twitchLogin}};
}

void routeConfig(CoreState& s, const web::Request& req, web::Response& res) {
  if (req.method != "POST") return answerJson(res, configAnswer(s.d.config->get(), *s.d.status));
  // Checked first: a malformed body is a 400 whatever the current record.
  if (!decodeConfigBody(req.body)) return answerText(res, 400, "JSON invalide");
  // A new stream key while the key that enciphers secrets is lost or
  // damaged: a new one is made only once the streamer confirms, since what
  // the old one sealed then stays unreadable for good.
  const auto body = json::parse(req.body, nullptr, false);
  const auto typed = body.find("streamKey");
  const Config current = s.d.config->get();
  if (!current.savesRefused.empty())
    return answerText(res, 500, "écriture échouée : " + current.savesRefused);
  bool newCipherKey = false;
  if (s.d.secrets && typed != body.end() && typed->is_string() &&
      !typed->get<std::string>().empty() && *typed != current.streamKey) {
    auto ready = s.d.secrets->readiness();
    if (!ready.status && !ready.lostKey)
      return answerText(
          res, 500,
          "écriture échouée : protection de streamKey : " + ready.status.error().message());
    if (!ready.status) {
      const auto confirmed = body.find("confirmNewKey");
      if (confirmed == body.end() || *confirmed != true) {
        answerJson(res, {{"error",
                          "clé de chiffrement perdue ou abîmée : confirme pour chiffrer la "
                          "nouvelle clé de stream avec une nouvelle clé (les anciens "
                          "secrets resteront illisibles)"},
                         {"confirmNewKey", true}});
        res.status = 409;
        return;
      }
      if (auto kept =
              keepUnreadableSecrets(current, s.configPath().parent_path() / kUnreadableSecretsFile);
          !kept)
        return answerText(res, 500, "écriture échouée : " + kept.error().message());
      if (auto made = s.d.secrets->replaceKey(); !made)
        return answerText(res, 500, "écriture échouée : " + made.error().message());
      newCipherKey = true;
      if (current.keptStreamKey.empty() && current.keptRefreshToken.empty())
        s.d.log->warn("Nouvelle clé de chiffrement : aucun secret illisible à conserver.");
      else
        s.d.log->warn(
            "Nouvelle clé de chiffrement : les anciens secrets illisibles sont conservés dans {}.",
            kUnreadableSecretsFile);
    }
  }
  bool gameChanged = false;
  std::string refused;  // a setting the body gives that cannot be kept
  Status st = s.modifyConfig([&](Config& next) {
    const Config cur = next;
    // Keys the body leaves out keep their current values.
    auto decoded = decodeConfigBody(req.body, cur);
    if (!decoded) return Status(decoded.error());
    next = std::move(*decoded);
    if (newCipherKey) {
      // Set aside above: no key opens them any more.
      next.keptStreamKey.clear();
      next.keptRefreshToken.clear();
    }
    if (next.streamKey.empty()) next.streamKey = cur.streamKey;
    // Emptied addresses are the defaults again.
    const Config d = defaultConfig();
    if (next.listenAddr.empty()) next.listenAddr = d.listenAddr;
    if (next.twitchAddr.empty()) next.twitchAddr = d.twitchAddr;
    if (next.twitchApp.empty()) next.twitchApp = d.twitchApp;
    if (next.hlCardColor.empty()) next.hlCardColor = cur.hlCardColor;
    if (next.hlResolution.empty()) next.hlResolution = cur.hlResolution;
    if (next.hlQuality.empty()) next.hlQuality = cur.hlQuality;
    if (next.hlCardSize == 0) next.hlCardSize = cur.hlCardSize;
    // The ingest key has routes of its own.
    next.ingestKey = cur.ingestKey;
    // The Twitch account is not the panel's to set.
    next.oauthRefreshToken = cur.oauthRefreshToken;
    next.twitchUserId = cur.twitchUserId;
    next.twitchLogin = cur.twitchLogin;
    if (!isKnownGame(next.game)) next.game = cur.game;
    gameChanged = next.game != cur.game;
    auto hotkey = normalizeHotkeySetting(next.dumpHotkey);
    if (!hotkey) {
      refused = "dumpHotkey : " + hotkey.error().message();
      return Status(Error(refused));
    }
    next.dumpHotkey = *hotkey;
    return okStatus();
  });
  if (!refused.empty()) return answerText(res, 400, refused);
  if (!st) return answerText(res, 500, "écriture échouée : " + st.error().message());
  s.d.log->info(">>> [web] Réglages enregistrés.");
  if (s.d.registerChannel) s.runTask(s.d.registerChannel);
  answerJson(res, {{"gameChanged", gameChanged}});
}

void answerIngestKey(web::Response& res, const std::string& key) {
  answerJson(res, {{"ingestKey", key}});
  res.setHeader("Cache-Control", "no-store");
}

// Shows the ingest key to the streamer, for OBS's "Stream key" field; POST
// so that no other site's page can have it fetched.
void routeIngestKey(CoreState& s, const web::Request&, web::Response& res) {
  answerIngestKey(res, s.d.config->get().ingestKey);
}

void routeIngestKeyNew(CoreState& s, const web::Request&, web::Response& res) {
  auto key = relay::makeIngestKey(s.d.random ? s.d.random : relay::systemRandomFill());
  if (!key) return answerText(res, 500, key.error().message());
  Status st = s.modifyConfig([&](Config& next) {
    next.ingestKey = *key;
    return okStatus();
  });
  if (!st) return answerText(res, 500, "écriture échouée : " + st.error().message());
  s.d.log->info(
      ">>> [web] Nouvelle clé d'ingest : seul OBS avec cette clé de stream peut publier.");
  answerIngestKey(res, *key);
}

void routeIngestKeyOff(CoreState& s, const web::Request&, web::Response& res) {
  Status st = s.modifyConfig([](Config& next) {
    next.ingestKey.clear();
    return okStatus();
  });
  if (!st) return answerText(res, 500, "écriture échouée : " + st.error().message());
  s.d.log->info(">>> [web] Clé d'ingest retirée : OBS peut publier avec n'importe quelle clé.");
  answerIngestKey(res, "");
}

void routeGame(CoreState& s, const web::Request& req, web::Response& res) {
  auto j = json::parse(req.body, nullptr, false);
  std::string game;
  if (!j.is_discarded() && j.is_object() && j.contains("game") && j["game"].is_string())
    game = j["game"].get<std::string>();
  if (!isKnownGame(game)) return answerText(res, 400, "jeu inconnu");
  bool changed = false;
  Status st = s.modifyConfig([&](Config& next) {
    changed = next.game != game;
    next.game = game;
    return okStatus();
  });
  if (!st) return answerText(res, 500, "écriture échouée : " + st.error().message());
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

json statusJson(const Config& cfg, const StatusValues& st, int hudPort) {
  std::string game = knownGame(cfg.game);
  json games = json::array();
  for (const char* k : {"cs2", "valorant"})
    games.push_back({{"value", k}, {"label", gameCaps(k).label}});
  return {{"delaySec", double(st.delayNs.load()) / 1e9},
          {"maxDelaySec", kMaxDelaySeconds},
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
          {"lastDumpMs", st.lastDumpMs.load()},
          {"dumpedTotalMs", st.dumpedTotalMs.load()},
          {"framesReceived", st.framesReceived.load()},
          {"framesAired", st.framesAired.load()},
          {"version", kVersion},
          {"overlayLabel", cfg.overlayLabel},
          {"overlayTextColor", cfg.overlayTextColor},
          {"overlayBgColor", cfg.overlayBgColor},
          {"overlayAccentColor", cfg.overlayAccentColor},
          {"overlayOpacity", cfg.overlayOpacity},
          {"overlaySize", cfg.overlaySize},
          {"hudPort", hudPort}};
}

Result<Config> decodeConfigBody(const std::string& body, Config base) {
  if (auto st = settings::decodeBody(body, base, configFields()); !st) return st.error();
  return base;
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
  registerPanelPage(routes, dir);
  routes.handle("/overlay", web::Methods::Any, [dir](const web::Request&, web::Response& res) {
    servePage(res, dir, "overlay.html", "overlay.html");
  });
  auto logo = [dir](const web::Request&, web::Response& res) {
    serveFileOrAsset(res, dir, "logo.png", "logo.png", "image/png");
  };
  routes.handle("/logo.png", web::Methods::Any, logo);
  routes.handle("/favicon.ico", web::Methods::Any, logo);
  web::registerWebFont(routes);
  routes.handle("/status", web::Methods::Any, bind(routeStatus));
  routes.handle("/show", web::Methods::Post, bind(routeShow));
  routes.handle("/delay", web::Methods::Post, bind(routeDelay));
  routes.handle("/dump", web::Methods::Post, bind(routeDump));
  routes.handle("/filler", web::Methods::Post, bind(routeFiller));
  routes.handle("/config", web::Methods::GetPost, bind(routeConfig));
  routes.handle("/game", web::Methods::Post, bind(routeGame));
  routes.handle("/ingest-key", web::Methods::Post, bind(routeIngestKey));
  routes.handle("/ingest-key/new", web::Methods::Post, bind(routeIngestKeyNew));
  routes.handle("/ingest-key/off", web::Methods::Post, bind(routeIngestKeyOff));
  // Opening the browser is a side effect: POST only, like every such route.
  routes.handle("/open-download", web::Methods::Post, [s](const web::Request&, web::Response& res) {
    openAndAnswer(*s, s->d.productSite, res);
  });
  routes.handle("/open-stats", web::Methods::Post, [s](const web::Request&, web::Response& res) {
    openAndAnswer(*s, "http://localhost:" + std::to_string(s->d.port) + "/stats", res);
  });
  registerFillerUpload(routes, s);
}

}  // namespace brivo::control

#include "bot/routes.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include "common/assets.h"
#include "common/files.h"
#include "common/version.h"
#include "platform/fileio.h"
#include "web/static_files.h"
#include "web/upload.h"

namespace brivo::bot {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void answerJson(web::Response& res, const json& obj, int status = 200) {
  res.status = status;
  res.setHeader("Cache-Control", "no-store");
  res.setContent(obj.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Names of the plain files of a folder, sorted; null when there are none.
json listFiles(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    std::string name = platform::pathText(it->path().filename());
    // Uploads in progress (hidden temporary files) are not listed.
    if (it->is_regular_file(fe) && !name.empty() && name[0] != '.') names.push_back(name);
  }
  if (names.empty()) return nullptr;
  std::sort(names.begin(), names.end());
  return names;
}

// --- uploads ---------------------------------------------------------------

struct UploadKind {
  const char* dir;
  std::vector<std::string> exts;
  const char* badFormat;
  const char* logLine;
};

const UploadKind kSoundUpload{kSoundsDir,
                              {".mp3", ".ogg", ".wav"},
                              "format non supporté (mp3, wav, ogg)",
                              ">>> [web] Son d'alerte ajouté : {}"};
const UploadKind kImageUpload{kImagesDir,
                              {".gif", ".jpg", ".png", ".jpeg", ".webp"},
                              "format non supporté (png, jpg, gif, webp)",
                              ">>> [web] Image d'alerte ajoutée : {}"};

void routeUpload(const BotRouteDeps& d, const UploadKind& kind, const web::Request& req,
                 web::Response& res, web::BodyReader& body) {
  const fs::path dir = d.dataDir / kind.dir;
  std::string stored;
  web::UploadForm form;
  form.maxBytes = kMaxAlertUpload;
  form.place = [&](const std::string& sent) -> std::variant<fs::path, web::UploadRefusal> {
    auto safe = web::safeBaseName(sent);
    if (!safe) return web::UploadRefusal{400, "nom de fichier invalide"};
    const std::string ext = web::lowerExtension(*safe);
    if (std::find(kind.exts.begin(), kind.exts.end(), ext) == kind.exts.end())
      return web::UploadRefusal{400, kind.badFormat};
    if (auto st = makeDirs(dir); !st) return web::UploadRefusal{500, st.error().message()};
    stored = *safe;
    return dir / platform::pathFromUtf8(stored);
  };
  auto received = web::receiveUpload(req, body, form);
  if (auto* r = std::get_if<web::UploadRefusal>(&received)) return web::answerRefusal(res, *r);
  if (auto st = std::get<web::ReceivedUpload>(received).file.commit(); !st)
    return web::answerRefusal(res, {500, "copie : " + st.error().message()});
  d.log->info(fmt::runtime(kind.logLine), stored);
  answerJson(res, {{"file", stored}});
}

// --- settings --------------------------------------------------------------

// Sends the current settings; pushPending is cleared only when no save came
// in meanwhile, else the newer ones stay pending for the next try. No lock is
// held over the request.
Status pushCurrent(BotEngine& engine, const CompanionService& remote) {
  auto v = engine.versionedConfig();
  Status pushed = companion::pushRemoteBotConfig(remote, toServerPart(v.config));
  if (!pushed) return pushed;
  engine.clearPushPendingIf(v.generation);
  return okStatus();
}

// Reads only: settings still waiting for the service are shown as this PC's
// (pushPending) and sent by the retry task, never by a look at the page.
// A page of another site that the browser says it comes from: it cannot
// read the answer, and gets no call to the service made in the streamer's name.
bool fromOtherSite(const web::Request& req) {
  const std::string site = req.header("Sec-Fetch-Site");
  return !site.empty() && site != "same-origin" && site != "none";
}

void getConfig(const BotRouteDeps& d, const web::Request& req, web::Response& res) {
  BotConfig c = d.engine.config();
  bool serverOk = false;
  if (fromOtherSite(req)) {
    // This PC's copy only.
  } else if (auto sub = companion::fetchRemoteBotConfig(d.remote); sub) {
    serverOk = true;
    // Back after edits made while it was down: this PC's settings are the
    // newer ones, not replaced by the service's older copy.
    if (!d.engine.pushPending()) applyServerPart(c, *sub);
  } else {
    d.log->warn("Bot : config serveur illisible, cache local affiché ({})", sub.error().message());
  }
  json j = json(botFields().toJson(c));
  j["serverOk"] = serverOk;
  j["pushPending"] = d.engine.pushPending();
  answerJson(res, j);  // nlohmann's object: keys in alphabetical order
}

void postConfig(const BotRouteDeps& d, const web::Request& req, web::Response& res) {
  auto body = json::parse(req.body, nullptr, false);
  // Decoded over the current settings: a partial body changes only what it
  // holds, and the 24/7 part sent to the service stays whole.
  BotConfig next = d.engine.config();
  if (body.is_discarded() || !decodeBotConfig(body, next, true))
    return web::answerText(res, 400, "JSON invalide");
  auto saved = d.engine.setConfig(std::move(next));
  if (!saved) return web::answerText(res, 500, "écriture de bot.json : " + saved.error().message());

  std::string serverError;
  // Saved here whatever the service says; what it missed waits for it.
  d.engine.setPushPending(true);
  Status pushed = pushCurrent(d.engine, d.remote);
  if (!pushed) {
    serverError =
        "Partie 24/7 (commandes, timers, modération, alertes chat) NON enregistrée sur le "
        "serveur : " +
        pushed.error().message();
    d.log->warn("Bot : {}", serverError);
  } else {
    d.log->info(">>> [web] Réglages du bot enregistrés (local + serveur).");
  }
  answerJson(res, {{"ok", serverError.empty()},
                   {"serverError", serverError},
                   {"savedLocally", true},
                   {"pushPending", d.engine.pushPending()}});
}

// --- alert box -------------------------------------------------------------

int countParam(const web::Request& req) {
  const std::string s = req.param("count");
  long long v = 0;
  if (s.empty() || s.size() > 9) return 1;
  for (char c : s) {
    if (c < '0' || c > '9') return 1;
    v = v * 10 + (c - '0');
  }
  return v <= 0 ? 1 : static_cast<int>(v);
}

void serveFolder(const fs::path& dir, const std::string& prefix, const web::Request& req,
                 web::Response& res) {
  auto file = web::pathInFolder(dir, std::string_view(req.path).substr(prefix.size() - 1));
  if (!file) return web::answerText(res, 404, "404 page not found");
  res.setHeader("Cache-Control", "no-cache");
  web::serveUntrustedFile(req, res, *file, dir);  // uploaded files
}

}  // namespace

Status pushBotConfig(BotEngine& engine, const CompanionService& remote, Logger& log) {
  const bool waited = engine.pushPending();
  if (auto st = pushCurrent(engine, remote); !st) return st;
  if (waited) log.info(">>> Réglages du bot envoyés au serveur BrivoBot, de nouveau joignable.");
  return okStatus();
}

void registerBotRoutes(web::Routes& routes, BotRouteDeps deps) {
  if (!deps.log) deps.log = makeNullLogger();
  auto d = std::make_shared<BotRouteDeps>(std::move(deps));

  routes.handle("/bot/config", web::Methods::GetPost,
                [d](const web::Request& req, web::Response& res) {
                  if (req.method == "POST")
                    postConfig(*d, req, res);
                  else
                    getConfig(*d, req, res);
                });
  // What was saved while the service was down, sent now rather than at the
  // retry task's next turn (the panel asks once the service answers again).
  routes.handle(
      "/bot/config/push", web::Methods::Post, [d](const web::Request&, web::Response& res) {
        Status st =
            d->engine.pushPending() ? pushBotConfig(d->engine, d->remote, *d->log) : okStatus();
        answerJson(res, {{"ok", bool(st)}, {"pushPending", d->engine.pushPending()}});
      });
  routes.handle("/bot/status", web::Methods::Any, [d](const web::Request&, web::Response& res) {
    json j = d->engine.status();
    j["brivobot"] = d->remote.remoteBotStatus();
    answerJson(res, j);
  });

  routes.handle("/bot/poll/start", web::Methods::Post,
                [d](const web::Request& req, web::Response& res) {
                  auto body = json::parse(req.body, nullptr, false);
                  std::string question;
                  std::vector<std::string> options;
                  bool subDouble = false;
                  if (body.is_discarded() || !body.is_object())
                    return web::answerText(res, 400, "JSON invalide");
                  try {
                    question = body.value("question", std::string());
                    if (body.contains("options") && !body["options"].is_null())
                      options = body["options"].get<std::vector<std::string>>();
                    subDouble = body.value("subDouble", false);
                  } catch (const json::exception&) {
                    return web::answerText(res, 400, "JSON invalide");
                  }
                  if (auto st = d->engine.pollStart(question, options, subDouble); !st)
                    return web::answerText(res, 400, st.error().message());
                  d->log->info(">>> [web] Sondage lancé : {}", question);
                  res.status = 204;
                });
  routes.handle("/bot/poll/stop", web::Methods::Post, [d](const web::Request&, web::Response& res) {
    d->engine.pollStop();
    res.status = 204;
  });

  routes.handle("/alertbox", web::Methods::Any, [d](const web::Request&, web::Response& res) {
    // An alertbox.html in the data folder replaces the built-in page.
    std::string page;
    if (auto f = readFile(d->dataDir / "alertbox.html"); f)
      page = std::move(*f);
    else if (auto a = asset("alertbox.html"); a)
      page = std::string(*a);
    res.status = 200;
    res.setHeader("Cache-Control", "no-store");
    res.setContent(page, "text/html; charset=utf-8");
  });
  routes.handle(
      "/alertbox/events", web::Methods::Any, [d](const web::Request& req, web::Response& res) {
        answerJson(res, {{"events", json(d->engine.alertsSince(req.digitsParam("since")))},
                         {"ver", kVersion},
                         {"run", d->engine.runId()}});
      });
  routes.handle("/alertbox/test", web::Methods::Post,
                [d](const web::Request& req, web::Response& res) {
                  d->engine.pushAlert(req.param("kind"), "Test", countParam(req));
                  res.status = 204;
                });

  routes.handle("/alertbox/sounds", web::Methods::Any,
                [d](const web::Request&, web::Response& res) {
                  answerJson(res, {{"sounds", listFiles(d->dataDir / kSoundsDir)}});
                });
  routes.handle("/alertbox/images", web::Methods::Any,
                [d](const web::Request&, web::Response& res) {
                  answerJson(res, {{"images", listFiles(d->dataDir / kImagesDir)}});
                });
  routes.handleStream(
      "/alertbox/upload", web::Methods::Post,
      [d](const web::Request& req, web::Response& res, web::BodyReader& body) {
        routeUpload(*d, kSoundUpload, req, res, body);
      },
      kMaxAlertUpload);
  routes.handleStream(
      "/alertbox/uploadimage", web::Methods::Post,
      [d](const web::Request& req, web::Response& res, web::BodyReader& body) {
        routeUpload(*d, kImageUpload, req, res, body);
      },
      kMaxAlertUpload);
  routes.handlePrefix("/sounds/", web::Methods::Any,
                      [d](const web::Request& req, web::Response& res) {
                        serveFolder(d->dataDir / kSoundsDir, "/sounds/", req, res);
                      });
  routes.handlePrefix("/alertimages/", web::Methods::Any,
                      [d](const web::Request& req, web::Response& res) {
                        serveFolder(d->dataDir / kImagesDir, "/alertimages/", req, res);
                      });
}

}  // namespace brivo::bot

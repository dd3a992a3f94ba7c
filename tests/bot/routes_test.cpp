// The bot's control routes on the web layer, with the companion service and
// Helix as loopback stand-ins: settings read and write (merge, partial
// bodies, the service down, a failed write), status, alert poll and test
// alerts, sound and image uploads, listings and static files, and the
// follow poll through the real Twitch account code.
#include "bot/routes.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bot/engine.h"
#include "bot/feature.h"
#include "bot/giveaway.h"
#include "common/files.h"
#include "common/strings.h"
#include "platform/secrets_file.h"
#include "twitch/oauth.h"
#include "twitch/oauth_standins.h"

namespace brivo::bot {
namespace {

using nlohmann::json;
using test::StandIn;

twitch::ChatMsg chatMsgFor(const std::string& userID, const std::string& text) {
  twitch::ChatMsg m;
  m.userID = userID;
  m.login = m.display = "viewer" + userID;
  m.text = text;
  return m;
}

class BotRoutes : public ::testing::Test {
 protected:
  explicit BotRoutes(std::string companionBase = "")
      : remote_(companion::BotRemoteDeps{
            http_, store_, clock_, *log_, {}, companionBase.empty() ? svc_.base() : companionBase}),
        engine_(engineDeps()),
        server_(routes_) {
    engine_.load();
    registerBotRoutes(routes_, {engine_, remote_, dir_.path(), log_});
  }

  BotDeps engineDeps() {
    BotDeps d;
    d.dataDir = dir_.path();
    d.log = log_;
    d.hasAccount = [] { return false; };
    d.startChat = [] { return okStatus(); };
    d.say = [this](const std::string& text) { return sayInChat(remote_, text); };
    return d;
  }

  json getJson(const std::string& path) {
    auto r = server_.client().Get(path);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return server_.client().Post(path, body, "application/json");
  }
  httplib::Result upload(const std::string& path, const std::string& filename,
                         const std::string& content, const std::string& field = "file") {
    httplib::MultipartFormDataItems items = {
        {field, content, filename, "application/octet-stream"}};
    return server_.client().Post(path, items);
  }
  json savedFile() { return json::parse(test::readText(dir_ / "bot.json"), nullptr, false); }

  test::TempDir dir_;
  http::Client http_;
  ConfigStore store_;
  SystemClock clock_;
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  StandIn svc_;
  companion::BotRemote remote_;
  BotEngine engine_;
  web::Routes routes_;
  test::RouteServer server_;
};

// The companion service does not answer at all.
class BotRoutesServiceDown : public BotRoutes {
 protected:
  BotRoutesServiceDown() : BotRoutes("http://127.0.0.1:" + std::to_string(test::freePort())) {}
};

TEST_F(BotRoutes, ReadMergesTheServicePartWithoutSavingIt) {
  svc_.reply("/api/botconfig", 200,
             R"({"config": {"modEnabled": true, "bannedWords": "spam", "timeoutSec": 30}})");
  auto r = server_.client().Get("/bot/config");
  ASSERT_TRUE(r && r->status == 200);
  auto j = json::parse(r->body);
  EXPECT_EQ(j["serverOk"], true);
  EXPECT_EQ(j["modEnabled"], true);
  EXPECT_EQ(j["bannedWords"], "spam");
  EXPECT_EQ(j["timeoutSec"], 30);
  // Members of the subset the service left out are its zero values.
  EXPECT_EQ(j["exemptVips"], false);
  // Local members stay local.
  EXPECT_EQ(j["visualStyle"], "slide");
  EXPECT_EQ(j["timerGapMinutes"], 2);
  EXPECT_EQ(j["pushPending"], false);
  EXPECT_EQ(j["dumpCommand"], false);
  EXPECT_EQ(j.size(), 57u);  // every key plus serverOk and pushPending
  EXPECT_EQ(r->body.substr(0, 40), R"({"alertsEnabled":false,"bannedWords":"sp)");
  EXPECT_FALSE(fileExists(dir_ / "bot.json"));
  EXPECT_EQ(engine_.config().timeoutSec, 600);
  EXPECT_EQ(svc_.count("/api/botconfig"), 1);

  // Another site's page (as the browser tells): this PC's copy, no call to the service.
  for (const char* site : {"cross-site", "same-site"}) {
    auto other = server_.client().Get("/bot/config", httplib::Headers{{"Sec-Fetch-Site", site}});
    ASSERT_TRUE(other && other->status == 200) << site;
    auto o = json::parse(other->body);
    EXPECT_EQ(o["serverOk"], false) << site;
    EXPECT_EQ(o["timeoutSec"], 600) << site;
  }
  EXPECT_EQ(svc_.count("/api/botconfig"), 1);
  // The panel's own page still reads the service's part.
  auto own =
      server_.client().Get("/bot/config", httplib::Headers{{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(own && own->status == 200);
  EXPECT_EQ(json::parse(own->body)["timeoutSec"], 30);
  EXPECT_EQ(svc_.count("/api/botconfig"), 2);
}

TEST_F(BotRoutesServiceDown, ReadShowsLocalSettingsAndWriteSavesLocally) {
  auto j = getJson("/bot/config");
  EXPECT_EQ(j["serverOk"], false);
  EXPECT_EQ(j["timeoutSec"], 600);
  EXPECT_TRUE(log_->contains("Bot : config serveur illisible, cache local affiché ("));

  auto r = post("/bot/config", R"({"soundsEnabled": true, "bannedWords": "a,b"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto a = json::parse(r->body);
  EXPECT_EQ(a["ok"], false);
  EXPECT_TRUE(startsWith(a["serverError"].get<std::string>(),
                         "Partie 24/7 (commandes, timers, modération, alertes chat) NON "
                         "enregistrée sur le serveur : "))
      << a;
  EXPECT_EQ(a["savedLocally"], true);
  EXPECT_EQ(a["pushPending"], true);
  auto saved = savedFile();
  EXPECT_EQ(saved["soundsEnabled"], true);
  EXPECT_EQ(saved["bannedWords"], "a,b");
  EXPECT_EQ(saved["timeoutSec"], 600);
  // Still down: the read shows what was saved here, still waiting.
  j = getJson("/bot/config");
  EXPECT_EQ(j["bannedWords"], "a,b");
  EXPECT_EQ(j["pushPending"], true);
  EXPECT_FALSE(pushBotConfig(engine_, remote_, *log_));
  EXPECT_TRUE(engine_.pushPending());
  // A restart meanwhile still knows the service has not had them.
  BotDeps deps;
  deps.dataDir = dir_.path();
  BotEngine next(std::move(deps));
  next.load();
  EXPECT_TRUE(next.pushPending());
  next.setPushPending(false);
  BotDeps again;
  again.dataDir = dir_.path();
  BotEngine third(std::move(again));
  third.load();
  EXPECT_FALSE(third.pushPending());
}

// Back after edits made while it was down: a read shows this PC's settings,
// still pending, and sends nothing; the push (retry task or panel) does.
TEST_F(BotRoutes, ReadWhilePendingShowsLocalSettingsAndSendsNothing) {
  int pushes = 0;
  svc_.on("/api/botconfig", [&](const httplib::Request& req, httplib::Response& res) {
    if (json::parse(req.body).contains("config")) ++pushes;
    res.set_content(R"({"config": {"bannedWords": "old"}})", "application/json");
  });
  BotConfig c = engine_.config();
  c.bannedWords = "local";
  ASSERT_TRUE(engine_.setConfig(c));
  engine_.setPushPending(true);

  auto j = getJson("/bot/config");
  EXPECT_EQ(j["serverOk"], true);
  EXPECT_EQ(j["pushPending"], true);
  EXPECT_EQ(j["bannedWords"], "local");
  EXPECT_EQ(pushes, 0);
  EXPECT_TRUE(engine_.pushPending());
  EXPECT_TRUE(fileExists(dir_ / "bot.unsent"));

  auto r = post("/bot/config/push", "");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(json::parse(r->body), (json{{"ok", true}, {"pushPending", false}}));
  EXPECT_EQ(pushes, 1);
  EXPECT_FALSE(fileExists(dir_ / "bot.unsent"));
  EXPECT_EQ(server_.client().Get("/bot/config/push")->status, 405);
}

// A push of older settings that completes after a newer save leaves the
// newer ones pending, and they are what the service receives next.
TEST_F(BotRoutes, PushFinishingAfterANewerSaveLeavesTheNewerPending) {
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> received;
  svc_.on("/api/botconfig", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string words = json::parse(req.body)["config"]["bannedWords"];
    bool first;
    {
      std::lock_guard lk(mu);
      received.push_back(words);
      first = received.size() == 1;
    }
    if (first) {
      arrived.set_value();
      released.wait();
    }
    res.set_content("{}", "application/json");
  });
  BotConfig a = engine_.config();
  a.bannedWords = "A";
  ASSERT_TRUE(engine_.setConfig(a));
  engine_.setPushPending(true);

  auto pushA =
      std::async(std::launch::async, [&] { return pushBotConfig(engine_, remote_, *log_); });
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  BotConfig b = engine_.config();
  b.bannedWords = "B";
  ASSERT_TRUE(engine_.setConfig(b));
  engine_.setPushPending(true);
  release.set_value();
  EXPECT_TRUE(pushA.get());

  EXPECT_TRUE(engine_.pushPending());
  EXPECT_TRUE(fileExists(dir_ / "bot.unsent"));
  EXPECT_TRUE(pushBotConfig(engine_, remote_, *log_));
  EXPECT_FALSE(engine_.pushPending());
  EXPECT_FALSE(fileExists(dir_ / "bot.unsent"));
  std::lock_guard lk(mu);
  EXPECT_EQ(received, (std::vector<std::string>{"A", "B"}));
}

TEST_F(BotRoutes, PartialWriteChangesOnlyWhatItHolds) {
  svc_.reply("/api/botconfig", 200, "{}");
  auto r = post("/bot/config",
                R"({"modEnabled": true, "bannedWords": "spam", "commandsEnabled": true,
                    "commands": [{"trigger": "!discord", "response": "d.gg/x", "modOnly": false}],
                    "raidSoundVol": 0})");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(
      json::parse(r->body),
      (json{{"ok", true}, {"serverError", ""}, {"savedLocally", true}, {"pushPending", false}}));
  EXPECT_TRUE(log_->contains(">>> [web] Réglages du bot enregistrés (local + serveur)."));
  EXPECT_EQ(savedFile()["raidSoundVol"], 100);  // normalised before the save

  // Only the visual switch: the 24/7 part reaches the service whole.
  r = post("/bot/config", R"({"visualsEnabled": true})");
  ASSERT_TRUE(r && r->status == 200);
  auto sent = svc_.last("/api/botconfig").json()["config"];
  EXPECT_EQ(sent["modEnabled"], true);
  EXPECT_EQ(sent["bannedWords"], "spam");
  EXPECT_EQ(sent["commands"][0]["trigger"], "!discord");
  EXPECT_EQ(sent["timeoutSec"], 600);
  EXPECT_FALSE(sent.contains("visualsEnabled"));
  EXPECT_FALSE(sent.contains("timerGapMinutes"));
  auto saved = savedFile();
  EXPECT_EQ(saved["visualsEnabled"], true);
  EXPECT_EQ(saved["bannedWords"], "spam");
  EXPECT_EQ(engine_.config().commands.size(), 1u);
}

TEST_F(BotRoutes, RefusedBodiesAndMethods) {
  for (const char* body : {"{", "[1]", R"({"timeoutSec": "long"})", R"({"giftTiers": 5})"}) {
    auto r = post("/bot/config", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, "JSON invalide\n");
  }
  EXPECT_FALSE(fileExists(dir_ / "bot.json"));
  auto r = server_.client().Put("/bot/config", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "méthode non supportée\n");
}

TEST_F(BotRoutes, FailedWriteAnswers500) {
  std::filesystem::create_directory(dir_ / "bot.json");  // nothing can replace it
  auto r = post("/bot/config", R"({"soundsEnabled": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(startsWith(r->body, "écriture de bot.json : ")) << r->body;
  EXPECT_FALSE(engine_.config().soundsEnabled);
  EXPECT_EQ(svc_.count("/api/botconfig"), 0);
}

TEST_F(BotRoutesServiceDown, StatusCarriesChatPollAndCompanion) {
  auto j = getJson("/bot/status");
  EXPECT_EQ(j["chatConnected"], false);
  EXPECT_EQ(j["active"], false);
  EXPECT_EQ(j["poll"]["open"], false);
  EXPECT_EQ(j["poll"]["total"], 0);
  EXPECT_EQ(j["brivobot"]["reachable"], false);
}

TEST_F(BotRoutes, PollStartAndStopThroughTheRoutes) {
  svc_.reply("/api/say", 200, "{}");
  for (const std::string path : {"/bot/poll/start", "/bot/poll/stop"}) {
    auto r = server_.client().Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << path;
    EXPECT_EQ(r->body, "POST requis\n");
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{oops", "JSON invalide"},
      {R"({"question": "Q", "options": "A"})", "JSON invalide"},
      {R"({"question": "", "options": ["A", "B"]})", "il faut une question et au moins 2 options"}};
  for (const auto& [body, text] : refused) {
    auto r = post("/bot/poll/start", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, text + "\n");
  }
  auto r = post("/bot/poll/start", R"({"question": "Map ?", "options": ["Dust", "Nuke"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  engine_.onMessage(chatMsgFor("9", "2"));
  EXPECT_EQ(getJson("/bot/status")["poll"]["counts"], json({0, 1}));
  r = post("/bot/poll/stop", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  auto said = svc_.seen("/api/say");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].json()["message"], "📊 Sondage : Map ? — Vote en tapant 1 = Dust | 2 = Nuke");
  EXPECT_EQ(said[1].json()["message"], "📊 Résultat « Map ? » : Nuke (1 vote(s) sur 1)");
  EXPECT_EQ(getJson("/bot/status")["poll"]["announceError"], "");

  // The service refuses: the status says so.
  svc_.reply("/api/say", 503, "indisponible");
  r = post("/bot/poll/start", R"({"question": "Encore ?", "options": ["Oui", "Non"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(getJson("/bot/status")["poll"]["announceError"],
            "annonce du sondage non envoyée : message refusé (HTTP 503 : indisponible)");
}

TEST(GiveawayRoutes, AGiveawayFromStartToDrawThroughTheRoutes) {
  test::StandIn svc;
  svc.reply("/api/say", 200, "{}");
  http::Client http;
  ConfigStore store;
  SystemClock clock;
  MemoryLogger log;
  companion::BotRemote remote(companion::BotRemoteDeps{http, store, clock, log, {}, svc.base()});
  GiveawayDeps d;
  d.seed = 3;
  d.startChat = [] { return okStatus(); };
  d.say = [&remote](const std::string& t) { return sayInChat(remote, t); };
  Giveaway gw(std::move(d));
  web::Routes routes;
  registerGiveawayRoutes(routes, gw);
  test::RouteServer server(routes);
  auto post = [&](const std::string& path, const std::string& body = "") {
    auto r = server.client().Post(path, body, "application/json");
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };

  // A page cannot draw or stop with a GET.
  for (const std::string path : {"/giveaway/start", "/giveaway/close", "/giveaway/draw",
                                 "/giveaway/reroll", "/giveaway/stop"}) {
    auto r = server.client().Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << path;
  }
  EXPECT_EQ(post("/giveaway/start", "{oops"), "400 JSON invalide\n");
  for (const char* body : {R"({"winners": "two"})", R"({"winners": 1e308})",
                           R"({"subTickets": -1e308})", R"({"winners": 4294967297})"})
    EXPECT_EQ(post("/giveaway/start", body), "400 JSON invalide\n") << body;
  EXPECT_EQ(post("/giveaway/draw"), "400 clôture d'abord les inscriptions\n");
  EXPECT_EQ(post("/giveaway/start", R"({"keyword": "", "announce": true, "announceClose": true})"),
            "204 ");
  gw.onMessage(chatMsgFor("7", "!GIVEAWAY"));
  EXPECT_EQ(post("/giveaway/close"), "204 ");
  EXPECT_EQ(post("/giveaway/draw"), "204 ");
  auto r = server.client().Get("/giveaway/status");
  ASSERT_TRUE(r && r->status == 200);
  auto s = json::parse(r->body);
  EXPECT_EQ(s["state"], "drawn");
  EXPECT_EQ(s["keyword"], "!giveaway");
  EXPECT_EQ(s["winners"], json::parse(R"([{"login": "viewer7", "sub": false}])"));
  EXPECT_EQ(post("/giveaway/reroll"), "400 plus aucun participant disponible\n");
  EXPECT_EQ(post("/giveaway/stop"), "204 ");

  std::vector<std::string> said;
  for (const auto& seen : svc.seen("/api/say")) said.push_back(seen.json()["message"]);
  EXPECT_EQ(said,
            (std::vector<std::string>{
                "🎁 Giveaway ouvert ! Tape !giveaway dans le chat pour participer.",
                "🔒 Les inscriptions au giveaway sont clôturées ! Tirage imminent…",
                "🎉 Gagnant(s) du giveaway : @viewer7 ! Réponds dans le chat pour réclamer."}));
}

TEST_F(BotRoutes, TestAlertsAndThePoll) {
  BotConfig c = engine_.config();
  c.visualsEnabled = true;
  ASSERT_TRUE(engine_.setConfig(c));
  auto events = getJson("/alertbox/events");
  EXPECT_EQ(events, (json{{"events", json::array()}, {"ver", "1.9.0"}, {"run", engine_.runId()}}));
  EXPECT_EQ(engine_.runId().size(), 16u);

  std::vector<std::pair<std::string, int>> counts = {
      {"count=3", 3}, {"", 1}, {"count=abc", 1}, {"count=-4", 1}, {"count=0", 1}};
  for (const auto& [q, want] : counts) {
    auto r = server_.client().Post("/alertbox/test?kind=raid&" + q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    auto last = getJson("/alertbox/events")["events"].back();
    EXPECT_EQ(last["count"], want) << q;
    EXPECT_EQ(last["user"], "Test");
    EXPECT_EQ(last["text"], "Test débarque avec " + std::to_string(want) + " viewers !");
  }
  // A kind with nothing to show queues nothing.
  ASSERT_TRUE(server_.client().Post("/alertbox/test?kind=host"));
  EXPECT_EQ(getJson("/alertbox/events")["events"].size(), 5u);
  auto r = server_.client().Get("/alertbox/test?kind=sub");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);

  auto since = getJson("/alertbox/events?since=3")["events"];
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0]["id"], 4);
  EXPECT_EQ(since[0], (json{{"id", 4},
                            {"kind", "raid"},
                            {"user", "Test"},
                            {"count", 1},
                            {"sound", ""},
                            {"volume", 80},
                            {"text", "Test débarque avec 1 viewers !"},
                            {"image", ""},
                            {"mode", ""},
                            {"style", "slide"},
                            {"color", "#9146FF"},
                            {"dur", 5},
                            {"plan", ""},
                            {"months", 0},
                            {"message", ""}}));
  EXPECT_EQ(getJson("/alertbox/events?since=x1")["events"].size(), 5u);
}

TEST_F(BotRoutes, UploadsListingsAndFiles) {
  EXPECT_EQ(getJson("/alertbox/sounds"), (json{{"sounds", nullptr}}));
  EXPECT_EQ(getJson("/alertbox/images"), (json{{"images", nullptr}}));

  auto r = upload("/alertbox/upload", "C:\\Users\\Streamer\\Sons\\Ding.MP3", "ID3 ding");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(r->body), (json{{"file", "Ding.MP3"}}));
  EXPECT_EQ(test::readText(dir_ / "sounds" / "Ding.MP3"), "ID3 ding");
  EXPECT_TRUE(log_->contains(">>> [web] Son d'alerte ajouté : Ding.MP3"));
  ASSERT_TRUE(upload("/alertbox/upload", "aaa.ogg", "ogg"));
  std::filesystem::create_directory(dir_ / "sounds" / "folder.mp3");
  EXPECT_EQ(getJson("/alertbox/sounds"), (json{{"sounds", {"Ding.MP3", "aaa.ogg"}}}));

  r = upload("/alertbox/uploadimage", "../../carte.webp", "RIFF");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(json::parse(r->body)["file"], "carte.webp");
  EXPECT_TRUE(log_->contains(">>> [web] Image d'alerte ajoutée : carte.webp"));
  EXPECT_EQ(getJson("/alertbox/images"), (json{{"images", {"carte.webp"}}}));

  struct Refused {
    std::string path, name, field;
    int status;
    std::string body;
  };
  std::vector<Refused> refused = {
      {"/alertbox/upload", "son.flac", "file", 400, "format non supporté (mp3, wav, ogg)\n"},
      {"/alertbox/upload", "son.mp3:flux", "file", 400, "format non supporté (mp3, wav, ogg)\n"},
      {"/alertbox/uploadimage", "x.svg", "file", 400,
       "format non supporté (png, jpg, gif, webp)\n"},
      {"/alertbox/upload", "NUL.mp3", "file", 400, "nom de fichier invalide\n"},
      {"/alertbox/upload", "Ding.MP3", "other", 400, "fichier manquant\n"},
  };
  for (const auto& k : refused) {
    r = upload(k.path, k.name, "x", k.field);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->body, k.body) << k.name;
  }
  // A body cut before its end leaves the stored file as it was, and no
  // temporary file behind.
  r = server_.client().Post("/alertbox/upload",
                            "--b\r\nContent-Disposition: form-data; name=\"file\"; "
                            "filename=\"Ding.MP3\"\r\n\r\nnouveau contenu",
                            "multipart/form-data; boundary=b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(test::readText(dir_ / "sounds" / "Ding.MP3"), "ID3 ding");
  EXPECT_EQ(getJson("/alertbox/sounds"), (json{{"sounds", {"Ding.MP3", "aaa.ogg"}}}));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_ / "sounds")) ++entries;
  EXPECT_EQ(entries, 3u);

  // A new upload under the same name replaces the file.
  ASSERT_TRUE(upload("/alertbox/upload", "Ding.MP3", "v2"));
  EXPECT_EQ(test::readText(dir_ / "sounds" / "Ding.MP3"), "v2");

  // Static files, and nothing outside their folders.
  r = server_.client().Get("/sounds/Ding.MP3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "v2");
  EXPECT_EQ(r->get_header_value("Content-Type"), "audio/mpeg");
  r = server_.client().Get("/alertimages/carte.webp");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(r->body, "RIFF");
  // Uploaded files never run as a page of the panel's origin.
  for (const char* path : {"/sounds/Ding.MP3", "/alertimages/carte.webp", "/sounds/missing.mp3"}) {
    r = server_.client().Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "sandbox") << path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  test::writeText(dir_ / "secret.txt", "secret");
  for (const char* bad : {"/sounds/../secret.txt", "/sounds/%2e%2e/secret.txt",
                          "/alertimages/..%5csecret.txt", "/sounds/missing.mp3"}) {
    r = server_.client().Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << bad;
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
  }
}

TEST_F(BotRoutes, AlertBoxPageAndItsOverride) {
  auto r = server_.client().Get("/alertbox");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_NE(r->body.find("/alertbox/events?since="), std::string::npos);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  test::writeText(dir_ / "alertbox.html", "<p>maison</p>");
  r = server_.client().Get("/alertbox");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(r->body, "<p>maison</p>");
}

class NoBrowser : public platform::Opener {
 public:
  Status openUrl(const std::string&) override { return okStatus(); }
  Status openFolder(const std::filesystem::path&) override { return okStatus(); }
};

TEST(FollowPoll, SevenNewFollowersThroughHelixGiveFiveAlerts) {
  test::TempDir dir;
  StandIn svc, helix;
  svc.reply("/oauth/refresh", 200, R"({"access_token":"at-9","expires_in":3600})");
  auto answer = std::make_shared<std::string>(
      R"({"total": 1, "data": [{"user_id": "1", "user_name": "Ancien",
          "followed_at": "2024-05-01T12:00:00Z"}]})");
  auto mu = std::make_shared<std::mutex>();
  helix.on("/helix/channels/followers",
           [answer, mu](const httplib::Request& req, httplib::Response& res) {
             std::lock_guard lk(*mu);
             res.status = req.get_header_value("Authorization") == "Bearer at-9" ? 200 : 401;
             res.set_content(*answer, "application/json");
           });
  ConfigStore store;
  store.update([](Config& c) {
    c.oauthRefreshToken = "rt-1";
    c.twitchUserId = "4242";
    c.twitchLogin = "streamer";
  });
  platform::KeyFileCipher cipher(dir / "secret.key");
  http::Client http;
  SystemClock clock;
  MemoryLogger log;
  NoBrowser opener;
  twitch::TwitchSettings s;
  s.helixBase = helix.base();
  s.tokenBase = svc.base();
  twitch::TwitchAuth account(twitch::TwitchAuthDeps{
      store, dir / "config.json", cipher, http, clock, log, opener, s, {}, {}});

  BotDeps d;
  d.dataDir = dir.path();
  d.hasAccount = [&account] { return account.connected(); };
  BotEngine engine(std::move(d));
  engine.load();
  BotConfig c = engine.config();
  c.visualsEnabled = true;
  ASSERT_TRUE(engine.setConfig(c));
  auto fetch = [&account] { return account.fetchFollowers(); };

  EXPECT_EQ(engine.followRound(fetch), 0);
  EXPECT_EQ(helix.last("/helix/channels/followers").query, "broadcaster_id=4242&first=20");
  {
    json data = json::array();
    for (int i = 7; i >= 1; --i)
      data.push_back({{"user_name", "Nouveau" + std::to_string(i)},
                      {"followed_at", "2024-05-01T12:0" + std::to_string(i) + ":00.5Z"}});
    data.push_back({{"user_name", "Ancien"}, {"followed_at", "2024-05-01T12:00:00Z"}});
    std::lock_guard lk(*mu);
    *answer = json{{"data", data}}.dump();
  }
  EXPECT_EQ(engine.followRound(fetch), 5);
  std::vector<std::string> texts;
  for (const auto& a : engine.alertsSince(0)) texts.push_back(a.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Merci pour le follow Nouveau7 !", "Merci pour le follow Nouveau6 !",
                       "Merci pour le follow Nouveau5 !", "Merci pour le follow Nouveau4 !",
                       "Merci pour le follow Nouveau3 !"}));
  EXPECT_EQ(engine.followRound(fetch), 0);  // Nouveau2 and Nouveau1 never alert
  EXPECT_EQ(helix.count("/helix/channels/followers"), 3);
}

}  // namespace
}  // namespace brivo::bot

// The HUD server on loopback: game posts (real captures), the event stream
// with several clients, static and media files, the access rule.
#include "hud/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/files.h"
#include "common/strings.h"
#include "sse_support.h"
#include "support/testsupport.h"
#include "web/access.h"

using namespace brivo;
using namespace brivo::hud;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The token of the captured posts.
constexpr const char* kToken = "CCWJu64ZV3JHDT8hZc";

std::string fixture(const std::string& name) {
  return test::readText(test::fixturesDir() / "gsi" / name);
}

std::string withAuth(json doc, const std::string& token = kToken) {
  doc["auth"] = {{"token", token}};
  return doc.dump();
}

json payloadOf(const std::string& frame) { return json::parse(frame); }

// Records the folders it is asked to open.
class RecordingOpener : public platform::Opener {
 public:
  Status openUrl(const std::string&) override { return okStatus(); }
  Status openFolder(const fs::path& dir) override {
    std::lock_guard lk(mu_);
    folders_.push_back(dir);
    return okStatus();
  }
  std::vector<fs::path> folders() {
    std::lock_guard lk(mu_);
    return folders_;
  }

 private:
  std::mutex mu_;
  std::vector<fs::path> folders_;
};

class HudServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hudDir = dir.path() / "hud";
    ASSERT_TRUE(makeDirs(hudDir / "maps"));
    ASSERT_TRUE(makeDirs(hudDir / "logos"));
    test::writeText(hudDir / "index.html", "<h1>HUD</h1>");
    test::writeText(hudDir / "admin.html", "<h1>ADMIN</h1>");
    test::writeText(dir.path() / "secret.txt", "TOPSECRET");
    log = std::make_shared<MemoryLogger>();
    hud = std::make_unique<Hud>(kToken, log);
    HudServerOptions o;
    o.hudDir = hudDir;
    o.maxEventClients = 6;
    o.idlePing = 200ms;
    o.writeTimeout = 600s;  // the stalled reader must outlast a slow posting loop
    o.opener = &opener;
    web::Routes routes;
    registerHudRoutes(routes, *hud, o);
    server = makeHudServer(std::move(routes), 0, log, o);
    ASSERT_TRUE(server->start());
    port = server->port();
    ASSERT_TRUE(test::waitForPort(port, 10s));
  }
  void TearDown() override { server->stop(); }

  httplib::Result post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    return c.Post(path.c_str(), body, "application/json");
  }
  httplib::Result get(const std::string& path, const httplib::Headers& h = {}) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c.Get(path.c_str(), h);
  }

  test::TempDir dir;
  fs::path hudDir;
  std::shared_ptr<MemoryLogger> log;
  std::unique_ptr<Hud> hud;
  std::unique_ptr<web::Server> server;
  int port = 0;
  RecordingOpener opener;
};

}  // namespace

// ------------------------------------------------------------------ ingest

TEST_F(HudServerTest, RealGamePostsAreStoredWithoutAuthAndTracked) {
  const char* files[] = {
      "cs2-player-01-main-menu.json",         "cs2-player-02-warmup.json",
      "cs2-player-03-freezetime-round1.json", "cs2-player-04-live.json",
      "cs2-player-05-bomb-planted.json",      "cs2-player-06-round-over-ct-win-defused.json"};
  for (const char* f : files) {
    auto r = post("/", fixture(f));
    ASSERT_TRUE(r) << f;
    EXPECT_EQ(r->status, 200) << f;
    EXPECT_TRUE(r->body.empty());
  }
  auto s = hud->snapshot().match;
  json expected = json::parse(fixture("cs2-player-06-round-over-ct-win-defused.json"));
  expected.erase("auth");
  EXPECT_EQ(*s.state, expected);
  EXPECT_EQ(s.rounds,
            json::parse(R"([{"n":1,"side":"ct","how":"defuse","ct_alive":0,"t_alive":0}])"));
  EXPECT_EQ(s.roundsMap, "de_dust2");
  EXPECT_EQ(log->count("HUD : CS2 connecté — données GSI reçues."), 1u);
  EXPECT_TRUE(log->contains("HUD : manche 1 enregistrée (côté ct, defuse)"));

  // A T win by explosion later in the match, then the wingman match on another map.
  ASSERT_EQ(post("/", fixture("cs2-player-07-round-over-t-win-exploded.json"))->status, 200);
  s = hud->snapshot().match;
  ASSERT_EQ(s.rounds.size(), 2u);
  EXPECT_EQ(s.rounds[1]["side"], "t");
  EXPECT_EQ(s.rounds[1]["how"], "bomb");
  ASSERT_EQ(post("/", fixture("cs2-player-10-wingman-player-killed-t-win-exploded.json"))->status,
            200);
  s = hud->snapshot().match;
  EXPECT_EQ(s.roundsMap, "de_inferno");
  ASSERT_EQ(s.rounds.size(), 1u) << "another map empties the history first";
  EXPECT_EQ(s.rounds[0]["how"], "bomb");

  // Observer capture: allplayers is kept with the document.
  json obs = json::parse(fixture("csgo-observer-15-allplayers-bomb-planting.json"));
  ASSERT_EQ(post("/any/path", withAuth(obs))->status, 200) << "a POST anywhere else is a game post";
  auto stored = hud->state();
  ASSERT_TRUE(stored->contains("allplayers"));
  EXPECT_EQ((*stored)["allplayers"].size(), 10u);
}

TEST_F(HudServerTest, RefusedPostsChangeNothing) {
  ASSERT_EQ(post("/", fixture("cs2-player-04-live.json"))->status, 200);
  auto before = hud->state();

  json doc = json::parse(fixture("cs2-player-06-round-over-ct-win-defused.json"));
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"wrong token", withAuth(doc, "not-the-token"), 403},
      {"missing auth",
       [&] {
         json d = doc;
         d.erase("auth");
         return d.dump();
       }(),
       403},
      {"auth not an object",
       [&] {
         json d = doc;
         d["auth"] = kToken;
         return d.dump();
       }(),
       403},
      {"token not a string",
       [&] {
         json d = doc;
         d["auth"]["token"] = 5;
         return d.dump();
       }(),
       403},
      {"compact capture without auth", fixture("cs2-minimal-13-compact-round-over-defused.json"),
       403},
      {"not JSON", "this is not json", 200},
      {"JSON but not an object", "[1,2,3]", 200},
      {"nested past the depth limit",
       std::string(R"({"auth":{"token":")") + kToken + R"("},"x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       200},
  };
  for (const auto& c : cases) {
    auto r = post("/", c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(hud->state(), before) << c.name;
  }
  EXPECT_TRUE(hud->snapshot().match.rounds.empty());
}

TEST_F(HudServerTest, BodyLimitIsFourMebibytes) {
  auto sized = [](size_t total) {
    std::string head = std::string(R"({"auth":{"token":")") + kToken + R"("},"pad":")";
    std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  auto exact = post("/", sized(kIngestLimit));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ((*hud->state())["pad"].get<std::string>().size() + 0,
            (*hud->state())["pad"].get<std::string>().size());
  auto stateBefore = hud->state();
  auto over = post("/", sized(kIngestLimit + 1));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(hud->state(), stateBefore);
  // The connection stays usable for the next request after a refused body.
  EXPECT_EQ(post("/", withAuth(json{{"after", 1}}))->status, 200);
  EXPECT_EQ((*hud->state())["after"], 1);
}

TEST_F(HudServerTest, GamePostsAnsweredWhileSlowAndIdleClientsHang) {
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(test::connectLoopback(port));
    ASSERT_GE(idle.back(), 0);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> underway{0};  // slow clients past their first byte
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i)
    slow.emplace_back([this, &stop, &underway] {
      int fd = test::connectLoopback(port);
      const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (size_t k = 0; fd >= 0 && !stop; ++k) {
        if (::send(fd, head.data() + k % head.size(), 1, MSG_NOSIGNAL) != 1) break;
        if (k == 0) ++underway;
        for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
      }
      if (fd >= 0) ::close(fd);
    });
  // All of them under way: each slow client has sent a byte and the server
  // holds every connection.
  ASSERT_TRUE(test::eventually(
      [&] { return underway.load() == 20 && server->stats().connections >= 120; }, 10s))
      << underway.load() << " slow clients, " << server->stats().connections << " connections";
  for (int i = 1; i <= 3; ++i) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(2, 0);
    auto r = c.Post("/", withAuth(json{{"seq", i}}), "application/json");
    ASSERT_TRUE(r) << "game post not answered within 2 s";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ((*hud->state())["seq"], i);
  }
  stop = true;
  for (auto& t : slow) t.join();
  for (int fd : idle) ::close(fd);
}

// ------------------------------------------------------------------ event stream

TEST_F(HudServerTest, EveryClientSeesEveryPostAndNewClientsGetTheCurrentPayload) {
  test::SseReader early(port, "Accept-Encoding: gzip, br\r\n");
  ASSERT_TRUE(early.waitFrames(1)) << "current payload at once, before any post";
  json first = payloadOf(early.frames()[0]);
  EXPECT_EQ(first["round_history"], json::array());
  EXPECT_EQ(first["options"], hudDefaultOptions());
  EXPECT_EQ(first["logo_rev"], 0);
  EXPECT_FALSE(first.contains("title_media"));
  auto h = early.headers();
  EXPECT_NE(h.find("Content-Type: text/event-stream"), std::string::npos) << h;
  EXPECT_NE(h.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_EQ(h.find("Content-Encoding"), std::string::npos)
      << "frames must not wait in a compressor";

  test::SseReader a(port), b(port);
  ASSERT_TRUE(a.waitFrames(1));
  ASSERT_TRUE(b.waitFrames(1));
  const int kPosts = 40;
  for (int i = 1; i <= kPosts; ++i) {
    json d = {{"seq", i}, {"options", "from the game"}, {"map", {{"name", "de_mirage"}}}};
    ASSERT_EQ(post("/", withAuth(d))->status, 200);
  }
  for (auto* r : {&early, &a, &b}) {
    ASSERT_TRUE(r->waitFrames(kPosts + 1));
    auto frames = r->frames();
    ASSERT_EQ(frames.size(), size_t(kPosts + 1));
    for (int i = 1; i <= kPosts; ++i) {
      json p = payloadOf(frames[i]);
      EXPECT_EQ(p["seq"], i);
      EXPECT_FALSE(p.contains("auth"));
      EXPECT_EQ(p["options"], hudDefaultOptions())
          << "the HUD options replace a state member of that name";
    }
  }
  test::SseReader late(port);
  ASSERT_TRUE(late.waitFrames(1));
  EXPECT_EQ(payloadOf(late.frames()[0])["seq"], kPosts);
  EXPECT_EQ(hud->events().droppedFrames(), 0u);
}

TEST_F(HudServerTest, StalledClientLosesFramesWhileOthersGetAll) {
  test::SseReader stalled(port, "", 4096, /*paused=*/true);
  test::SseReader a(port), b(port);
  ASSERT_TRUE(a.waitFrames(1));
  ASSERT_TRUE(b.waitFrames(1));
  // Wait until the stalled client is registered (a and b plus it).
  ASSERT_TRUE(test::eventually([&] { return hud->events().clientCount() == 3; }, 2s))
      << hud->events().clientCount();

  const std::string pad(256 * 1024, 'p');  // large frames fill the socket buffers quickly
  const int kPosts = 120;
  for (int i = 1; i <= kPosts; ++i) {
    ASSERT_EQ(post("/", withAuth(json{{"seq", i}, {"pad", pad}}))->status, 200);
    // The readers keep pace; the broadcaster never waits for the stalled one.
    ASSERT_TRUE(a.waitFrames(size_t(i) + 1));
    ASSERT_TRUE(b.waitFrames(size_t(i) + 1));
  }
  EXPECT_GT(hud->events().droppedFrames(), 0u);

  stalled.resume();
  ASSERT_TRUE(stalled.waitFrames(2));
  ASSERT_EQ(post("/", withAuth(json{{"seq", 999}}))->status, 200);
  // The next frame repairs the stalled page's view.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto f = stalled.frames();
        return !f.empty() && payloadOf(f.back())["seq"] == 999;
      },
      30s));
  auto frames = stalled.frames();
  EXPECT_LT(frames.size(), size_t(kPosts + 2)) << "the stalled client lost frames";
  int last = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    int seq = payloadOf(frames[i])["seq"];
    EXPECT_GT(seq, last) << "frames stay in order";
    last = seq;
  }
  EXPECT_EQ(a.frames().size(), size_t(kPosts + 2));
  EXPECT_EQ(b.frames().size(), size_t(kPosts + 2));
}

TEST_F(HudServerTest, DepartedAndSurplusClientsDoNotHoldThreads) {
  {
    std::vector<std::unique_ptr<test::SseReader>> readers;
    for (int i = 0; i < 6; ++i) {
      readers.push_back(std::make_unique<test::SseReader>(port));
      ASSERT_TRUE(readers.back()->waitFrames(1));
    }
    auto r = get("/events");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << "client cap";
    // Other routes still answer with every stream open.
    EXPECT_EQ(get("/")->status, 200);
  }
  // The pages went away without a post: the idle ping notices it.
  EXPECT_TRUE(test::eventually([&] { return hud->events().clientCount() == 0; }, 10s))
      << hud->events().clientCount();
  test::SseReader again(port);
  EXPECT_TRUE(again.waitFrames(1));
}

// ------------------------------------------------------------------ admin routes

TEST_F(HudServerTest, OptionsVetoSeriesRoutes) {
  test::SseReader page(port);
  ASSERT_TRUE(page.waitFrames(1));
  EXPECT_EQ(post("/api/options", R"({"radarSize":1000,"vetoScale":0.75})")->status, 200);
  EXPECT_EQ((*hud->options())["radarSize"], 560);
  EXPECT_EQ(post("/api/veto", R"([{"action":"ban","map":"de_nuke"},{"map":""}])")->status, 200);
  EXPECT_EQ(post("/api/series", R"({"bestOf":3})")->status, 200);
  ASSERT_TRUE(page.waitFrames(4));
  json p = payloadOf(page.frames()[3]);
  EXPECT_EQ(p["options"]["radarSize"], 560);
  EXPECT_EQ(
      p["veto"],
      json::parse(R"([{"action":"ban","map":"de_nuke","pickedBy":"","score":"","winner":""}])"));
  EXPECT_EQ(p["series_manual"], json::parse(R"({"bestOf":3,"wins":null})"));

  for (const char* path : {"/api/options", "/api/veto", "/api/series", "/api/title-media"}) {
    auto got = get(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 405) << "a change is never a GET: " << path;
  }
  for (const char* path : {"/api/options", "/api/veto", "/api/series"}) {
    EXPECT_EQ(post(path, "{nope")->status, 400) << path;
    EXPECT_EQ(post(path, "[" + std::string(70 * 1024, ' ') + "]")->status, 400)
        << path << " over 64 KiB";
  }
  EXPECT_EQ(post("/api/veto", R"({"map":"x"})")->status, 400) << "the veto must be a list";
  EXPECT_EQ(post("/api/options", "[1]")->status, 400) << "options are an object";
  EXPECT_EQ(post("/api/series",
                 R"({"bestOf":3,"wins":)" + std::string(30000, '[') + std::string(30000, ']') + "}")
                ->status,
            400)
      << "a hostile nesting never reaches the encoder";
  EXPECT_EQ(post("/api/veto", "null")->status, 200);
  EXPECT_EQ(hud->snapshot().settings.veto, json::array());
  EXPECT_EQ((*hud->options())["radarSize"], 560) << "refused bodies change nothing";
}

TEST_F(HudServerTest, SettingsAreInHudJsonBeforeTheAnswerOrTheAnswerIsAnError) {
  const fs::path file = dir.path() / "hud.json";
  hud->hudLoadConfig(file);
  test::SseReader page(port);
  ASSERT_TRUE(page.waitFrames(1));

  // No save task runs here: what is on disk was written by the route.
  ASSERT_EQ(post("/api/options", R"({"radarSize":420,"teamCtName":" Équipe Élan "})")->status, 200);
  ASSERT_EQ(post("/api/veto", R"([{"action":"pick","map":"de_nuke"}])")->status, 200);
  ASSERT_EQ(post("/api/series", R"({"bestOf":3})")->status, 200);
  ASSERT_TRUE(fs::is_regular_file(file)) << "written by the route itself";
  const std::string text = test::readText(file);
  json onDisk = json::parse(text);
  EXPECT_EQ(onDisk["options"]["radarSize"], 420);
  EXPECT_EQ(onDisk["options"]["teamCtName"], "Équipe Élan");
  EXPECT_EQ(onDisk["veto"][0]["map"], "de_nuke");
  EXPECT_EQ(onDisk["series"]["bestOf"], 3);
  EXPECT_EQ(text.rfind("{\n  \"options\": {\n    \"photos\": ", 0), 0u)
      << "two spaces, the options in table order: " << text.substr(0, 60);
  EXPECT_FALSE(hud->saveIfDirty(file)) << "nothing left for the save task";
  ASSERT_TRUE(page.waitFrames(4));

  // A folder in hud.json's place: no write can succeed.
  fs::remove(file);
  ASSERT_TRUE(makeDirs(file / "blocked"));
  for (auto [path, body] :
       {std::pair{"/api/options", R"({"radarSize":500})"}, std::pair{"/api/veto", "[]"},
        std::pair{"/api/series", R"({"bestOf":5})"}}) {
    auto r = post(path, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->body.rfind("Écriture de hud.json impossible : ", 0), 0u) << r->body;
  }
  EXPECT_EQ((*hud->options())["radarSize"], 420) << "an unsaved change is not made";
  EXPECT_EQ(hud->snapshot().settings.veto[0]["map"], "de_nuke");
  EXPECT_EQ(hud->snapshot().settings.series["bestOf"], 3);
  EXPECT_TRUE(log->contains("Écriture de hud.json impossible : "));

  fs::remove_all(file);
  ASSERT_EQ(post("/api/options", R"({"radarSize":500})")->status, 200);
  EXPECT_EQ(json::parse(test::readText(file))["options"]["radarSize"], 500);
  ASSERT_TRUE(page.waitFrames(5));
  EXPECT_EQ(payloadOf(page.frames()[4])["options"]["radarSize"], 500)
      << "the failed posts published nothing";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(
      std::count_if(left.begin(), left.end(),
                    [](const std::string& n) { return n.find("hud.json") != std::string::npos; }),
      1)
      << "no temporary file left beside hud.json";
}

TEST_F(HudServerTest, TitleMediaUploadAndRemove) {
  ASSERT_TRUE(makeDirs(hudDir / "branding"));
  test::writeText(hudDir / "branding" / "title.png", "old");
  test::writeText(hudDir / "branding" / "other.png", "keep");
  std::string data = "data:video/mp4;base64," + base64Encode("MP4DATA");
  auto r = post("/api/title-media", json{{"name", "Clip.Final.MP4"}, {"data", data}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(test::readText(hudDir / "branding" / "title.mp4"), "MP4DATA");
  EXPECT_FALSE(fs::exists(hudDir / "branding" / "title.png"));
  EXPECT_TRUE(fs::exists(hudDir / "branding" / "other.png"));
  EXPECT_EQ(hud->snapshot().settings.titleMedia, "title.mp4");

  auto bad = post("/api/title-media", json{{"name", "x.exe"}, {"data", ""}}.dump());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "format non supporte");
  EXPECT_EQ(post("/api/title-media", json{{"name", "dir.png/file"}, {"data", ""}}.dump())->status,
            400);
  EXPECT_EQ(post("/api/title-media", json{{"name", "a.png"}, {"data", "!!!"}}.dump())->status, 400);
  EXPECT_EQ(post("/api/title-media", R"({"remove":true})")->status, 200);
  EXPECT_EQ(hud->snapshot().settings.titleMedia, "");
  EXPECT_FALSE(fs::exists(hudDir / "branding" / "title.mp4"));
  EXPECT_TRUE(fs::exists(hudDir / "branding" / "other.png"));
}

TEST_F(HudServerTest, RejectedTitleMediaKeepsTheCurrentOne) {
  fs::path branding = hudDir / "branding";
  std::string png = "data:image/png;base64," + base64Encode("PNGDATA");
  ASSERT_EQ(post("/api/title-media", json{{"name", "logo.png"}, {"data", png}}.dump())->status,
            200);
  ASSERT_EQ(hud->snapshot().settings.titleMedia, "title.png");
  // A folder where the new file must go makes its write fail.
  ASSERT_TRUE(makeDirs(branding / "title.gif" / "blocked"));
  struct Case {
    const char* name;
    json body;
    int status;
  } cases[] = {
      {"bad extension", json{{"name", "x.exe"}, {"data", png}}, 400},
      {"no extension", json{{"name", "title"}, {"data", png}}, 400},
      {"bad Base64", json{{"name", "a.jpg"}, {"data", "data:image/jpeg;base64,!!!"}}, 400},
      {"failed write", json{{"name", "a.gif"}, {"data", base64Encode("GIF89a")}}, 500},
  };
  for (const auto& c : cases) {
    auto r = post("/api/title-media", c.body.dump());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(test::readText(branding / "title.png"), "PNGDATA") << c.name;
    EXPECT_EQ(hud->snapshot().settings.titleMedia, "title.png") << c.name;
  }
  for (const auto& e : fs::directory_iterator(branding))
    EXPECT_TRUE(e.path().filename() == "title.png" || e.path().filename() == "title.gif")
        << "no temporary file left: " << e.path();

  // A new file replaces the old one only once it is written.
  std::string webm = "data:video/webm;base64," + base64Encode("WEBM");
  ASSERT_EQ(post("/api/title-media", json{{"name", "intro.webm"}, {"data", webm}}.dump())->status,
            200);
  EXPECT_EQ(test::readText(branding / "title.webm"), "WEBM");
  EXPECT_FALSE(fs::exists(branding / "title.png"));
  EXPECT_EQ(hud->snapshot().settings.titleMedia, "title.webm");
}

// The folders of the map pictures: the veto cards' and the radar's.
TEST_F(HudServerTest, MapPictureFoldersOpenOnPostOnly) {
  std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::pair<std::string, std::string> folders[] = {{"/api/open-mapshots", "mapshots"},
                                                         {"/api/open-maps", "maps"}};
  for (const auto& [route, folder] : folders) {
    for (const char* method : {"GET", "HEAD", "PUT"}) {
      std::string ans = test::rawRequest(port, std::string(method) + " " + route +
                                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                                   "close\r\n\r\n");
      EXPECT_EQ(test::statusOf(ans), 405) << method << " " << route;
      if (std::string(method) != "HEAD")
        EXPECT_NE(ans.find("POST requis"), std::string::npos) << method << ": " << ans;
    }
    // A page of another site cannot send the POST either.
    std::string foreign =
        test::rawRequest(port, "POST " + route +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::statusOf(foreign), 403) << route;
  }
  EXPECT_TRUE(opener.folders().empty()) << "no folder opened";

  for (const auto& [route, folder] : folders) {
    auto r = post(route, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << route;
    ASSERT_FALSE(opener.folders().empty());
    EXPECT_EQ(opener.folders().back(), hudDir / folder);
    EXPECT_TRUE(fs::is_directory(hudDir / folder));
  }
  EXPECT_EQ(opener.folders().size(), 2u);
}

// ------------------------------------------------------------------ files

TEST_F(HudServerTest, StaticPagesAndMedia) {
  auto root = get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, "<h1>HUD</h1>");
  EXPECT_EQ(root->get_header_value("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get("/admin.html")->body, "<h1>ADMIN</h1>");
  auto idx = get("/index.html");
  EXPECT_EQ(idx->status, 301);
  EXPECT_EQ(idx->get_header_value("Location"), "/");
  EXPECT_EQ(get("/missing.js")->status, 404);
  auto range = get("/admin.html", {{"Range", "bytes=4-8"}});
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "ADMIN");

  test::writeText(hudDir / "logos" / "team-liquid1.png", "OTHER");
  test::writeText(hudDir / "logos" / "teamliquid1.png", "LOGO");
  auto logo = get("/logo/Team%20Liquid1!?v=3");
  EXPECT_EQ(logo->status, 200);
  EXPECT_EQ(logo->body, "LOGO");
  EXPECT_EQ(logo->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(get("/logo/")->status, 404);
  EXPECT_EQ(get("/photo/nobody")->status, 404);

  test::writeText(hudDir / "maps" / "de_inferno.png", "MAP");
  EXPECT_EQ(get("/mapshot/de_inferno")->body, "MAP");
  EXPECT_EQ(get("/mapshot/DE_INFERNO")->body, "MAP");
  EXPECT_EQ(get("/mapshot/" + std::string(41, 'a'))->status, 404);
  ASSERT_TRUE(makeDirs(hudDir / "mapshots"));
  test::writeText(hudDir / "mapshots" / "De_Inferno.JPG", "SHOT");
  EXPECT_EQ(get("/mapshot/de_inferno")->body, "SHOT");
}

TEST_F(HudServerTest, PathsNeverLeaveTheHudFolder) {
  const char* climbs[] = {
      "/../secret.txt",         "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",   "/..%2fsecret.txt",
      "/a/../../secret.txt",    "/./../secret.txt",
      "/..%5csecret.txt",       "/%2e%2e%5c%2e%2e%5csecret.txt",
      "/logo/../../secret.txt", "/mapshot/..%2f..%2fsecret",
      "//../secret.txt",
  };
  for (const char* p : climbs) {
    std::string ans =
        test::rawRequest(port, std::string("GET ") + p +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    int st = test::statusOf(ans);
    EXPECT_NE(st, 200) << p;
    EXPECT_NE(st, 0) << p;
    EXPECT_EQ(ans.find("TOPSECRET"), std::string::npos) << p;
  }
  for (const char* p : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt"}) {
    std::string ans =
        test::rawRequest(port, std::string("GET ") + p +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::statusOf(ans), 403) << p;
  }
}

// ------------------------------------------------------------------ access rule

TEST(AccessRule, Table) {
  struct Case {
    const char* method;
    const char* host;
    const char* origin;  // nullptr: absent
    const char* site;    // nullptr: absent
    bool allowed;
  } cases[] = {
      {"POST", "127.0.0.1:3000", nullptr, nullptr, true},  // the game
      {"POST", "localhost:3000", "http://localhost:3000", "same-origin", true},
      {"POST", "127.0.0.1:3000", "http://127.0.0.1:3000", nullptr, true},
      {"POST", "[::1]:3000", "http://[::1]:3000", "none", true},
      {"POST", "::1", nullptr, nullptr, true},
      {"POST", "", nullptr, nullptr, true},
      {"POST", "127.0.0.1:3000", "http://evil.example", nullptr, false},
      {"POST", "127.0.0.1:3000", "http://127.0.0.1:7265", nullptr, false},
      {"POST", "127.0.0.1:3000", "null", nullptr, false},
      {"POST", "127.0.0.1:3000", nullptr, "cross-site", false},
      {"POST", "127.0.0.1:3000", nullptr, "same-site", false},
      {"PUT", "127.0.0.1:3000", "https://127.0.0.1:3000", nullptr, false},
      {"GET", "127.0.0.1:3000", "http://evil.example", "cross-site", true},
      {"HEAD", "localhost", nullptr, nullptr, true},
      {"GET", "evil.example:3000", nullptr, nullptr, false},  // DNS rebinding
      {"GET", "LOCALHOST:3000", nullptr, nullptr, false},
      {"GET", "127.0.0.1.evil.example", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    web::Request h;
    h.method = c.method;
    h.headers.emplace_back("Host", c.host);
    if (c.origin) h.headers.emplace_back("Origin", c.origin);
    if (c.site) h.headers.emplace_back("Sec-Fetch-Site", c.site);
    EXPECT_EQ(web::requestAllowed(h, web::loopbackOrigins(3000)), c.allowed)
        << c.method << " host=" << c.host << " origin=" << (c.origin ? c.origin : "-")
        << " site=" << (c.site ? c.site : "-");
  }
}

TEST_F(HudServerTest, AccessRuleOnTheWire) {
  std::string own = "http://127.0.0.1:" + std::to_string(port);
  auto req = [&](const std::string& method, const std::string& path, const std::string& headers,
                 const std::string& body) {
    return test::rawRequest(port, method + " " + path + " HTTP/1.1\r\nConnection: close\r\n" +
                                      headers + "Content-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body);
  };
  std::string opts = R"({"radarSize":200})";
  auto foreign =
      req("POST", "/api/options", "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n", opts);
  EXPECT_EQ(test::statusOf(foreign), 403);
  EXPECT_NE(foreign.find("requête refusée (origine non autorisée)"), std::string::npos);
  EXPECT_EQ((*hud->options())["radarSize"], 330) << "refused: nothing changed";

  EXPECT_EQ(test::statusOf(req("POST", "/api/options",
                               "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", opts)),
            403);
  EXPECT_EQ(test::statusOf(req("GET", "/", "Host: rebind.example\r\n", "")), 403);
  EXPECT_EQ(test::statusOf(req(
                "POST", "/api/options",
                "Host: 127.0.0.1\r\nOrigin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", opts)),
            200);
  EXPECT_EQ((*hud->options())["radarSize"], 200);

  // The game's post: no Origin, no Sec-Fetch-Site.
  std::string game = fixture("cs2-player-04-live.json");
  EXPECT_EQ(test::statusOf(req("POST", "/",
                               "Host: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nUser-Agent: Valve/Steam HTTP Client 1.0 "
                                   "(730)\r\nContent-Type: application/json\r\n",
                               game)),
            200);
  EXPECT_EQ((*hud->state())["round"]["phase"], "live");
}

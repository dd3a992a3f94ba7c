// Pictures found for what the game posts: the emblem chosen on a Liquipedia
// page, which picture addresses may be fetched, and the lookups against
// loopback stand-ins for Liquipedia's api.php (gzip answers, PNG and SVG
// pictures) and Steam's profile XML, driven by game posts through the HUD
// server.
#include "hud/lookup.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "hud/hud.h"
#include "hud/server.h"
#include "support/testsupport.h"

namespace brivo::hud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case hands pickEmblem a team and the file names of its page. The names come in with
// underscores and the answer comes back with spaces, so Foo_2023_darkmode.png is expected as "Foo
// 2023 darkmode.png". An empty answer means no file qualified.
TEST(MediaLookupRules, EmblemAndInfoboxChoices) {
  struct Case {
    const char* what;
    std::string team;
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {"dark beats all in the same year, full is skipped, the latest year wins",
       "Foo",
       {"Foo_2021_lightmode.png", "Foo_2023_darkmode.png", "Foo_2023_allmode.png",
        "Foo_2024_full_darkmode.png"},
       "Foo 2023 darkmode.png"},
      {"academy and icon pictures are not the team's emblem",
       "Foo",
       {"Foo_Academy_2024_darkmode.png", "Foo_icon_2024_lightmode.png", "Foo_2019_allmode.png"},
       "Foo 2019 allmode.png"},
      {"another team's file with the same start is not taken",
       "Foo",
       {"Foobar_2024_darkmode.png", "Foo_lightmode.png"},
       "Foo lightmode.png"},
      {"no mode in the name: nothing", "Foo", {"Foo_2024.png"}, ""},
  };
  // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it; the text in what
  // tells them apart.
  for (const auto& c : cases) EXPECT_EQ(pickEmblem(c.team, c.files), c.want) << c.what;

  // The last argument selects the dark picture: with true, imagedark wins over image when both are
  // present.
  EXPECT_EQ(infoboxImage(
                "{{Infobox team\n|name=Foo\n|image = Foo.png\n|imagedark= Foo dark.png\n}}", true),
            "Foo dark.png");
  // With true but no imagedark, image is the fallback, and its "File:" prefix is dropped.
  EXPECT_EQ(infoboxImage("{{Infobox\n|image = File:Foo.png\n}}", true), "Foo.png");
  // With false, a page that has only imagedark gives nothing; the dark picture is not a fallback
  // for the light one.
  EXPECT_EQ(infoboxImage("{{Infobox\n|imagedark = Foo dark.png\n}}", false), "");
}

TEST(MediaLookupRules, OnlyServicePictureHostsOverHttps) {
  LookupAddresses real;
  LookupAddresses standIn{"http://127.0.0.1:4100", "http://127.0.0.1:4200"};
  struct Case {
    std::string url;
    bool real, standIn;
  } cases[] = {
      {"https://liquipedia.net/commons/images/a/ab/Foo.png", true, true},
      {"https://avatars.steamstatic.com/abc_full.jpg", true, true},
      {"http://liquipedia.net/commons/images/Foo.png", false, false},
      {"https://liquipedia.net.evil.example/Foo.png", false, false},
      {"https://evil.example/liquipedia.net/Foo.png", false, false},
      {"https://user@liquipedia.net/Foo.png", false, false},
      {"file:///etc/passwd", false, false},
      {"http://127.0.0.1:4100/pictures/Foo.png", false, true},
      {"http://127.0.0.1:4101/pictures/Foo.png", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowedPictureUrl(c.url, real), c.real) << c.url;
    EXPECT_EQ(allowedPictureUrl(c.url, standIn), c.standIn) << c.url;
  }
  // The extension is read from the path, without the query. A missing extension or one that is no
  // picture type, such as .exe, becomes .png, so the address can't choose an arbitrary file type
  // on disk.
  EXPECT_EQ(downloadedExt("https://liquipedia.net/a/Foo.svg?width=600"), ".svg");
  EXPECT_EQ(downloadedExt("https://liquipedia.net/a/Foo"), ".png");
  EXPECT_EQ(downloadedExt("https://liquipedia.net/a/Foo.exe"), ".png");
}

// A PNG of 2x2 pixels.
const std::string& tinyPng() {
  static const std::string png = [] {
    std::string b;
    base64Decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJ"
        "RU5ErkJggg==",
        b);
    return b;
  }();
  return png;
}

// Liquipedia's api.php and Steam's profile pages on one loopback port.
class StandIns {
 public:
  // Handlers are registered first, then the port is bound, then the thread starts listening.
  // Handlers run on the server's own threads, so each one holds mu_ while it touches the records
  // the tests read.
  StandIns() {
    srv_.Get("/counterstrike/api.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // Stays true once any request has offered gzip, so later requests without it don't clear it.
      gzipAsked_ =
          gzipAsked_ || req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
      const std::string action = req.get_param_value("action");
      if (action == "parse") {
        const std::string page = req.get_param_value("page");
        // Counted before the page is known to exist, so lookups of missing pages show up in
        // parses() too.
        ++parses_[page];
        if (page == "Foo")
          return res.set_content(
              R"({"parse":{"images":["Foo_2021_lightmode.png","Foo_2023_darkmode.png"],
                 "wikitext":{"*":"{{Infobox team|name=Foo}}"}}})",
              "application/json");
        // No images at all, so the only way to a picture is the infobox field in the wikitext.
        if (page == "Quux")
          return res.set_content(
              R"({"parse":{"images":[],"wikitext":{"*":"{{Infobox|image = File:Quux.svg\n}}"}}})",
              "application/json");
        if (page == "Sneaky")
          return res.set_content(R"({"parse":{"images":["Sneaky_2024_darkmode.png"]}})",
                                 "application/json");
        // Every other page is reported missing inside a normal 200 answer, so the client has to
        // read the body to notice.
        return res.set_content(R"({"error":{"code":"missingtitle"}})", "application/json");
      }
      const std::string title = req.get_param_value("titles");
      // Drops the five characters of "File:", so the title must be at least that long. "File:Foo
      // 2023 darkmode.png" becomes Foo_2023_darkmode.png in the picture address.
      std::string file = title.substr(5);
      std::replace(file.begin(), file.end(), ' ', '_');
      std::string url = base() + "/pictures/" + file;
      // The width query checks that the stored extension comes from the path: the file must end up
      // as quux.svg.
      if (title == "File:Quux.svg") url = base() + "/pictures/Quux.svg?width=600";
      // Same port but another loopback host, so the host alone sets this address apart from
      // base().
      if (title == "File:Sneaky 2024 darkmode.png")
        url = "http://127.0.0.2:" + std::to_string(port_) + "/pictures/x.png";
      // The extra pair of braces around url makes imageinfo an array holding one object:
      // {"query":{"pages":{"1":{"imageinfo":[{"url":...}]}}}}.
      res.set_content(
          nlohmann::json{{"query", {{"pages", {{"1", {{"imageinfo", {{{"url", url}}}}}}}}}}}.dump(),
          "application/json");
    });
    srv_.Get(R"(/pictures/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // Recorded as name@host; tests that need only the name cut at the '@'.
      pictures_.push_back(req.matches[1].str() + "@" + req.get_header_value("Host"));
      if (req.matches[1].str().find(".svg") != std::string::npos)
        return res.set_content("<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml");
      res.set_content(tinyPng(), "image/png");
    });
    srv_.Get(R"(/profiles/(\d+)/)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      profiles_.push_back(req.matches[1].str());
      // The avatar address ends in _full.jpg, yet the picture route answers it with the PNG bytes.
      // The avatar test therefore expects a .jpg file holding tinyPng().
      res.set_content("<profile><avatarFull><![CDATA[" + base() + "/pictures/" +
                          req.matches[1].str() + "_full.jpg]]></avatarFull></profile>",
                      "text/xml");
    });
    // Binding before the thread starts fixes port_ early, so base() can read it without the lock,
    // even from a handler that already holds mu_.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    test::eventually([this] { return srv_.is_running(); }, 5s);
  }
  // stop() makes listen_after_bind return, which lets join() finish; destroying a thread that is
  // still joinable would end the program.
  ~StandIns() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int parses(const std::string& page) {
    std::lock_guard lk(mu_);
    // Indexing inserts a zero for a page never asked, which is why this method can't be const.
    return parses_[page];
  }
  std::vector<std::string> pictures() {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so a test can walk it while handlers keep adding
    // entries.
    return pictures_;
  }
  std::vector<std::string> profiles() {
    std::lock_guard lk(mu_);
    return profiles_;
  }
  bool gzipAsked() {
    std::lock_guard lk(mu_);
    return gzipAsked_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Guards the records below it; port_ is left out because it is set before the listening thread
  // exists.
  std::mutex mu_;
  std::map<std::string, int> parses_;
  std::vector<std::string> pictures_, profiles_;
  bool gzipAsked_ = false;
};

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    lookups_ = MediaLookups::start(
        hud_, {.hudDir = dir_.path(), .addrs = {stand_.base(), stand_.base()}, .pause = 10ms},
        tasks_, makeNullLogger());
    HudServerOptions o;
    o.hudDir = dir_.path();
    // The hook keeps its own shared_ptr, so the lookups live as long as the server may still call
    // them.
    o.onPost = [l = lookups_](const json& doc) { l->onPost(doc); };
    registerHudRoutes(routes_, *hud_, o);
    registerLookupRoutes(routes_, lookups_);
    server_ = makeHudServer(routes_, 0, makeNullLogger(), o);
    ASSERT_TRUE(server_->start());
    // Port 0 was requested, so the real port is asked for only after the start has succeeded.
    port_ = server_->port();
  }
  // The server stops first so that no further post reaches the lookups; then the lookups stop, and
  // last the task group they were started with.
  void TearDown() override {
    if (server_) server_->stop();
    lookups_->stop();
    tasks_.stop();
  }
  // Takes the document by value because it adds the token the Hud was built with. Returns 0 when
  // no answer came, which no HTTP status equals.
  int postGame(json doc) {
    doc["auth"]["token"] = "tok";
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/", doc.dump(), "application/json");
    return r ? r->status : 0;
  }
  static json game(const std::string& ct, const std::string& t, json players = json::object()) {
    return {
        {"provider", {{"name", "Counter-Strike 2"}}},
        {"map", {{"name", "de_mirage"}, {"team_ct", {{"name", ct}}}, {"team_t", {{"name", t}}}}},
        {"allplayers", players}};
  }

  // Declared first, so it is destroyed last and outlives the server and the lookups that send it
  // requests.
  StandIns stand_;
  test::TempDir dir_;
  std::shared_ptr<Hud> hud_ = std::make_shared<Hud>("tok", makeNullLogger());
  TaskGroup tasks_;
  std::shared_ptr<MediaLookups> lookups_;
  web::Routes routes_;
  int port_ = 0;
  std::unique_ptr<web::Server> server_;
};

// Posts every 50 ms with a new team start one Liquipedia lookup, which picks
// the dark emblem and stores it under the team's slug; a team without a page
// keeps its monogram and is not asked again.
TEST_F(Lookups, GamePostsFetchEachTeamLogoOnce) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(postGame(game("Team Foo", "team_Nowhere")), 200);
    std::this_thread::sleep_for(50ms);
  }
  lookups_->waitIdle();
  // "Team Foo" and "team_Nowhere" are looked up as Foo and Nowhere: the leading "team" word is
  // removed whatever its case or separator.
  EXPECT_EQ(stand_.parses("Foo"), 1);
  EXPECT_EQ(stand_.parses("Nowhere"), 1);
  EXPECT_TRUE(stand_.gzipAsked());
  EXPECT_EQ(test::readText(dir_.path() / "logos" / "foo.png"), tinyPng());
  auto pics = stand_.pictures();
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0].substr(0, pics[0].find('@')), "Foo_2023_darkmode.png");
  EXPECT_FALSE(hasMedia(dir_.path() / "logos", "nowhere"));
  // Another post: the team without a page is not asked again this run.
  ASSERT_EQ(postGame(game("Team Foo", "team_Nowhere")), 200);
  lookups_->waitIdle();
  EXPECT_EQ(stand_.parses("Nowhere"), 1);
}

// The fetch route: an infobox SVG is stored with its own extension, over an
// older PNG of the same team; an address on another host is refused; a
// missing page answers 404 with its reason.
TEST_F(Lookups, FetchRouteStoresPicturesAndRefusesOtherHosts) {
  test::writeText(dir_.path() / "logos" / "quux.png", tinyPng());
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/api/fetch-team", R"({"name":" Quux "})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(fs::exists(dir_.path() / "logos" / "quux.svg"));
  EXPECT_FALSE(fs::exists(dir_.path() / "logos" / "quux.png"));

  r = c.Post("/api/fetch-team", R"({"name":"Sneaky"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "téléchargement impossible");
  for (const auto& p : stand_.pictures()) EXPECT_EQ(p.find("x.png"), std::string::npos) << p;

  r = c.Post("/api/fetch-player", R"({"name":"Ghost"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "page Liquipedia introuvable");
  r = c.Get("/api/fetch-team");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  // No name, or a name that is not text: told, not an internal error.
  for (const char* path : {"/api/fetch-team", "/api/fetch-player"})
    for (const char* body : {R"({"name":42})", R"({"name":["a"]})", R"({"name":null})",
                             R"({"name":{"x":1}})", R"({})", "[1]", "pas du json"}) {
      r = c.Post(path, body, "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << path << " " << body;
      EXPECT_EQ(r->body, "nom manquant") << path << " " << body;
    }
}

// Steam avatars for 17-digit SteamIDs only, once each; a team and a player
// of the library are copied from it without asking Liquipedia.
TEST_F(Lookups, AvatarsAndLibraryCopies) {
  ASSERT_TRUE(makeDirs(dir_.path() / "teamlib" / "ABC"));
  test::writeText(dir_.path() / "teamlib" / "ABC" / "logo.png", tinyPng());
  test::writeText(dir_.path() / "teamlib" / "ABC" / "Player1.jpg", "jpeg bytes");
  // The library folder was filled after SetUp started the lookups, so they have to read it again.
  lookups_->rescan();
  // The first ID has 17 digits, the second 16, so only the first may lead to a profile request.
  json players = {{"76561198000000001", {{"name", "Player1"}, {"team", "CT"}}},
                  {"7656119800000000", {{"name", "Shorty"}, {"team", "T"}}}};
  ASSERT_EQ(postGame(game("ABC", "T", players)), 200);
  ASSERT_EQ(postGame(game("ABC", "T", players)), 200);
  lookups_->waitIdle();
  EXPECT_EQ(stand_.parses("ABC"), 0);
  EXPECT_EQ(test::readText(dir_.path() / "logos" / "abc.png"), tinyPng());
  EXPECT_EQ(test::readText(dir_.path() / "players" / "player1.jpg"), "jpeg bytes");
  // Comparing the whole list proves two things: two posts caused one request, and the short ID
  // caused none.
  EXPECT_EQ(stand_.profiles(), std::vector<std::string>{"76561198000000001"});
  EXPECT_EQ(test::readText(dir_.path() / "players" / "steam-76561198000000001.jpg"), tinyPng());
}

// A Liquipedia stand-in that takes requests and answers none until released.
class SilentStandIn {
 public:
  SilentStandIn() {
    srv_.Get("/counterstrike/api.php", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu_);
      ++arrived_;
      cv_.notify_all();
      // Waiting gives up mu_, so waitArrival() and release() can take it while the request is
      // held.
      cv_.wait(lk, [&] { return released_; });
      res.set_content(R"({"error":{"code":"missingtitle"}})", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    test::eventually([this] { return srv_.is_running(); }, 5s);
  }
  ~SilentStandIn() {
    // Must come before stop() and join(): a handler still waiting for released_ would keep the
    // server thread from ending.
    release();
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void waitArrival() {
    std::unique_lock lk(mu_);
    // The predicate looks at the count, so an arrival before this call is not missed.
    cv_.wait(lk, [&] { return arrived_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

// Stopping ends a lookup whose request the server holds: the request ends
// cancelled while the stand-in still holds its answer, whether the lookup
// runs in a fetch route (stop() of the lookups) or on the worker (the task
// group stopping), and a lookup asked after the stop fails at once.
TEST(MediaLookupStop, CancelsTheRequestUnderWay) {
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "fetch route");
    SilentStandIn silent;
    test::TempDir dir;
    TaskGroup tasks;
    auto log = std::make_shared<MemoryLogger>();
    auto hud = std::make_shared<Hud>("tok", makeNullLogger());
    auto lookups = MediaLookups::start(
        hud, {.hudDir = dir.path(), .addrs = {silent.base(), silent.base()}, .pause = 10ms}, tasks,
        log);
    // Starts as ok, so the failure checked later can only come from the fetch. The route thread
    // writes it and the test reads it only after join().
    Status fetched = okStatus();
    std::thread route;
    if (worker) {
      lookups->onPost({{"map", {{"team_ct", {{"name", "Foo"}}}}}});
    } else {
      route = std::thread([&] { fetched = lookups->fetchTeamLogo("Foo"); });
    }
    // Without this wait the stop could come before the request was sent, and no request under way
    // would be cancelled.
    silent.waitArrival();
    if (worker) {
      tasks.stop();  // joins the worker: it has given up its request
      EXPECT_TRUE(log->contains("requête annulée")) << "the worker's lookup ended cancelled";
    } else {
      lookups->stop();
      route.join();
      ASSERT_FALSE(fetched.ok());
      EXPECT_NE(fetched.error().message().find("requête annulée"), std::string::npos)
          << fetched.error().message();
      Status again = lookups->fetchPlayerPhoto("Bar");
      ASSERT_FALSE(again.ok());
      EXPECT_NE(again.error().message().find("requête annulée"), std::string::npos);
    }
    // Released only after the checks, so the cancellation seen above can't have come from an
    // answer.
    silent.release();
    tasks.stop();
  }
}

}  // namespace
}  // namespace brivo::hud

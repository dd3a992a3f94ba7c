// The media routes of the HUD server: uploads, library assignments and
// moves of logos and photos, and how media files are served.
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/files.h"
#include "common/slug.h"
#include "common/strings.h"
#include "hud/hud.h"
#include "hud/media.h"
#include "hud/server.h"
#include "support/testsupport.h"

namespace brivo::hud {
namespace {

namespace fs = std::filesystem;

class MediaRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    HudServerOptions o;
    o.hudDir = dir_.path();
    registerHudRoutes(routes_, hud_, o);
    server_ = makeHudServer(routes_, 0, makeNullLogger(), o);
    ASSERT_TRUE(server_->start());
    port_ = server_->port();
  }
  void TearDown() override {
    if (server_) server_->stop();
  }
  httplib::Result post(const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", port_);
    return c.Post(path, body.dump(), "application/json");
  }
  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    return c.Get(path);
  }
  static std::string b64(const std::string& s) {
    return "data:image/png;base64," + base64Encode(s);
  }

  test::TempDir dir_;
  Hud hud_{"tok", makeNullLogger()};
  web::Routes routes_;
  int port_ = 0;
  std::unique_ptr<web::Server> server_;
};

TEST_F(MediaRoutes, LogoUploadAndLibrary) {
  auto r =
      post("/api/team-logo", {{"team", "My Team"}, {"name", "logo.PNG"}, {"data", b64("PNG1")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(test::readText(dir_ / "logos" / "my-team.png"), "PNG1");
  EXPECT_EQ(hud_.snapshot().logoRev, 1u);

  auto served = get("/logo/my-team");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "PNG1");
  EXPECT_EQ(served->get_header_value("Content-Security-Policy"), "sandbox");

  struct Bad {
    json body;
    int status;
    const char* text;
  } bad[] = {
      {{{"team", "My Team"}, {"name", "page.html"}, {"data", b64("x")}},
       400,
       "format non supporte"},
      {{{"team", "My Team"}, {"name", "a.png"}, {"data", "%%%"}}, 400, "image invalide"},
      {{{"team", " !! "}, {"name", "a.png"}, {"data", b64("x")}}, 400, "nom d'equipe invalide"},
      {{{"team", "My Team"}, {"libTeam", "Nobody"}}, 404, nullptr},
      {{{"team", "My Team"}, {"from", "my team"}}, 400, nullptr},
      {{{"team", "My Team"}, {"from", "ghost"}}, 404, "logo introuvable dans la base"},
  };
  for (const auto& b : bad) {
    auto a = post("/api/team-logo", b.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, b.status) << b.body.dump();
    if (b.text) EXPECT_EQ(a->body, b.text);
  }
  // None of them touched the current logo or its counter.
  EXPECT_EQ(test::readText(dir_ / "logos" / "my-team.png"), "PNG1");
  EXPECT_EQ(hud_.snapshot().logoRev, 1u);

  // From the library: the new file lands before the old one goes.
  ASSERT_TRUE(makeDirs(dir_ / "teamlib" / "ABC"));
  test::writeText(dir_ / "teamlib" / "ABC" / "Logo.svg", "<svg/>");
  test::writeText(dir_ / "teamlib" / "ABC" / "Player1.jpg", "JPG");
  auto idx = get("/api/teamlib");
  ASSERT_TRUE(idx);
  EXPECT_EQ(json::parse(idx->body)["teams"], json::parse(R"([{"slug":"abc","name":"ABC"}])"));
  r = post("/api/team-logo", {{"team", "My Team"}, {"libTeam", "ABC"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(test::readText(dir_ / "logos" / "my-team.svg"), "<svg/>");
  EXPECT_FALSE(fs::exists(dir_ / "logos" / "my-team.png"));
  EXPECT_EQ(hud_.snapshot().logoRev, 2u);

  // Moved to another team, then removed.
  r = post("/api/team-logo", {{"team", "Other"}, {"from", "My Team"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(test::readText(dir_ / "logos" / "other.svg"), "<svg/>");
  r = post("/api/team-logo", {{"team", "Other"}, {"remove", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(fs::exists(dir_ / "logos" / "other.svg"));
  EXPECT_EQ(hud_.snapshot().logoRev, 4u);

  // Changes take POST only.
  EXPECT_EQ(get("/api/team-logo")->status, 405);
}

TEST_F(MediaRoutes, PlayerPhotos) {
  auto r = post("/api/player-photo",
                {{"name", "../../etc/passwd"}, {"file", "a.webp"}, {"data", b64("W")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(test::readText(dir_ / "players" / "etc-passwd.webp"), "W") << "kept in its folder";
  EXPECT_EQ(hud_.snapshot().photoRev, 1u);
  ASSERT_TRUE(makeDirs(dir_ / "teamlib" / "ABC"));
  test::writeText(dir_ / "teamlib" / "ABC" / "Player1.jpg", "JPG");
  r = post("/api/player-photo", {{"name", "Player One"}, {"libNick", "player1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(test::readText(dir_ / "players" / "player-one.jpg"), "JPG");
  r = post("/api/player-photo", {{"name", "Player One"}, {"libNick", "nobody"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(post("/api/player-photo", {{"name", "@@"}})->body, "pseudo invalide");
  EXPECT_EQ(hud_.snapshot().photoRev, 2u);
}

// A name as the game sends it, from the admin's upload to the picture the
// HUD page asks for: the page asks for the slug the payload gives with the
// name, and that is the file the upload stored.
TEST_F(MediaRoutes, NamesFromUploadToServedPicture) {
  struct Case {
    std::string game;        // the name in the game's post
    std::string shown;       // the team name the pages show and the admin sends
    std::string slug;        // the team's; "" when no picture can be filed under it
    std::string playerSlug;  // a player of the game's name
  } cases[] = {
      {"Équipe Élan", "Équipe Élan", "equipe-elan", "equipe-elan"},
      {"Team Ünïcode", "Ünïcode", "unicode", "team-unicode"},
      {"☆ Lu", "☆ Lu", "lu", "lu"},
      {"<b>x</b>", "<b>x</b>", "b-x-b", "b-x-b"},
      {"Straße Œuvre", "Straße Œuvre", "strasse-oeuvre", "strasse-oeuvre"},
      {"ｆｕｌｌ", "ｆｕｌｌ", "full", "full"},
      {"My Team", "My Team", "my-team", "my-team"},
      {"☆", "☆", "", ""},
      {"小明", "小明", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game);
    const std::string logo = "LOGO" + std::to_string(n), photo = "PHOTO" + std::to_string(n);
    ++n;
    json post = {{"auth", {{"token", "tok"}}},
                 {"map", {{"name", "de_mirage"}, {"team_ct", {{"name", c.game}}}}},
                 {"allplayers", {{"76561198000000001", {{"name", c.game}, {"team", "CT"}}}}}};
    ASSERT_EQ(hud_.ingest(post.dump()), 200);
    auto up = this->post("/api/team-logo",
                         {{"team", c.shown}, {"name", "logo.png"}, {"data", b64(logo)}});
    ASSERT_TRUE(up);
    auto upPhoto = this->post("/api/player-photo",
                              {{"name", c.game}, {"file", "me.JPG"}, {"data", b64(photo)}});
    ASSERT_TRUE(upPhoto);

    const std::string frame = *hud_.payload();
    json slugs = json::parse(frame.substr(6))["slugs"];
    if (c.slug.empty()) {
      EXPECT_EQ(up->status, 400);
      EXPECT_EQ(upPhoto->status, 400);
      EXPECT_EQ(slugs.value(c.shown, "?"), "") << "the page asks for no picture";
      continue;
    }
    EXPECT_EQ(up->status, 200) << up->body;
    EXPECT_EQ(upPhoto->status, 200) << upPhoto->body;
    ASSERT_EQ(slugs.value(c.shown, ""), c.slug) << slugs.dump();
    ASSERT_EQ(slugs.value(c.game, ""), c.playerSlug) << slugs.dump();
    auto l = get("/logo/" + slugs.value(c.shown, "") + "?v=1");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->status, 200);
    EXPECT_EQ(l->body, logo);
    auto p = get("/photo/" + slugs.value(c.game, ""));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
    EXPECT_EQ(p->body, photo);
  }
  // The empty name has no slug and no picture.
  EXPECT_EQ(post("/api/team-logo", {{"team", ""}, {"name", "a.png"}, {"data", b64("x")}})->status,
            400);
}

// Every answer that serves an uploaded, downloaded or library file carries
// the sandbox policy and nosniff, whatever the path it is asked by; only the
// program's own pages run script.
TEST_F(MediaRoutes, UploadedFilesAreSandboxedOnEveryPath) {
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
  ASSERT_EQ(
      post("/api/team-logo", {{"team", "Evil"}, {"name", "x.svg"}, {"data", b64(svg)}})->status,
      200);
  ASSERT_EQ(
      post("/api/player-photo", {{"name", "Evil"}, {"file", "x.svg"}, {"data", b64(svg)}})->status,
      200);
  ASSERT_EQ(post("/api/title-media", {{"name", "t.png"}, {"data", b64("PNG")}})->status, 200);
  for (const char* f : {"teamlib/ABC/logo.svg", "mapshots/de_x.png", "hl_avatar.png",
                        "logos/page.html", "index.html", "admin.html"}) {
    ASSERT_TRUE(makeDirs((dir_ / f).parent_path()));
    test::writeText(dir_ / f, svg);
  }
  struct Case {
    const char* path;
    int status;
    bool sandboxed;
  } cases[] = {
      {"/logo/evil", 200, true},          {"/logo/evil?v=3", 200, true},
      {"/logos/evil.svg", 200, true},     {"/photo/evil", 200, true},
      {"/players/evil.svg", 200, true},   {"/teamlib/ABC/logo.svg", 200, true},
      {"/teamlib/ABC/", 404, true},       {"/branding/title.png", 200, true},
      {"/mapshot/de_x", 200, true},       {"/mapshots/de_x.png", 200, true},
      {"/hl_avatar.png", 200, true},      {"/logos/page.html", 200, true},
      {"/logos/./evil.svg", 200, true},   {"/logos/missing.svg", 404, true},
      {"/players/%65vil.svg", 200, true}, {"/", 200, false},
      {"/admin.html", 200, false},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), c.sandboxed ? "sandbox" : "")
        << c.path;
  }
  // A range of the file is the same file.
  httplib::Client cl("127.0.0.1", port_);
  auto part = cl.Get("/logos/evil.svg", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Security-Policy"), "sandbox");
}

}  // namespace
}  // namespace brivo::hud

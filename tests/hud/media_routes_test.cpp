// The media routes of the HUD server: uploads, library assignments and
// moves of logos and photos, and how media files are served.
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/files.h"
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
    port_ = test::freePort();
    server_ = makeHudServer(routes_, port_, makeNullLogger(), o);
    ASSERT_TRUE(server_->start());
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

}  // namespace
}  // namespace brivo::hud

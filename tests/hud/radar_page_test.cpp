// The HUD page and the pictures: on the real observer posts it asks only for
// the pictures the payload lists (no failed request), fetches a new upload
// by its revision, draws the radar on the map's picture when the streamer
// gave one and on a dark disc otherwise, and the veto cards name the maps
// that have no picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "hud/start.h"
#include "page_support.h"
#include "vpk_builder.h"

namespace brivo::hud {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A 2x2 opaque PNG.
std::string tinyPng() {
  std::string b;
  base64Decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5E"
      "rkJggg==",
      b);
  return b;
}

class HudRadarPage : public HudPageTest {
 protected:
  // Posts a fixture and waits until the page shows it.
  void show(json doc) {
    doc["test_mark"] = ++mark_;
    post(doc);
    ASSERT_TRUE(
        browser_->waitFor("(brivoHudTest.payload() || {}).test_mark === " + std::to_string(mark_)));
  }
  // The page's requests for pictures (logos, photos, map pictures).
  std::vector<std::string> pictureRequests() {
    std::vector<std::string> out;
    for (const auto& r : browser_->requests())
      for (const char* route : {"/logo/", "/photo/", "/maps/", "/mapshot/"})
        if (r.find(route) != std::string::npos && r.find("maps.json") == std::string::npos)
          out.push_back(r);
    return out;
  }
  // Alpha at a point of the radar's canvas.
  int alphaAt(int x, int y) {
    return eval("document.querySelector('#radar canvas').getContext('2d').getImageData(" +
                std::to_string(x) + ", " + std::to_string(y) + ", 1, 1).data[3]")
        .get<int>();
  }
  int mark_ = 0;
};

const char* kPosts[] = {"csgo-observer-14-allplayers-bomb-carried.json",
                        "csgo-observer-15-allplayers-bomb-planting.json",
                        "cs2-minimal-13-compact-round-over-defused.json", "cs2-player-04-live.json",
                        "csgo-observer-14-allplayers-bomb-carried.json"};

TEST_F(HudRadarPage, RealPostsAskOnlyForPicturesThatExist) {
  options([](json& o) {
    o["teamCtName"] = "Alpha";
    o["teamTName"] = "Équipe Élan";
    o["vetoScreen"] = true;
  });
  postJson("/api/veto",
           json::array({
               {{"action", "ban"}, {"map", "de_nuke"}, {"pickedBy", "Alpha"}},
               {{"action", "pick"}, {"map", "de_inferno"}, {"pickedBy", "Équipe Élan"}},
               {{"action", "decider"}, {"map", "de_mirage"}},
           }));
  for (const char* name : kPosts) {
    SCOPED_TRACE(name);
    show(gsiFixture(name));
    EXPECT_TRUE(browser_->errors().empty()) << browser_->errors().front();
  }
  // Nothing but monograms, the side pictures and the map names: no picture
  // was asked for, and the veto cards draw the names.
  EXPECT_TRUE(pictureRequests().empty()) << pictureRequests().front();
  EXPECT_EQ(eval("document.querySelectorAll('#vetoscreen .vs-card .pic img').length"), 0);
  EXPECT_EQ(eval("[...document.querySelectorAll('#vetoscreen .pic.drawn .pm')]"
                 ".map((e) => e.textContent).join(',')"),
            "Nuke,Inferno,Mirage");

  // An upload is fetched at once, and a second one again by its revision.
  const std::string png = "data:image/png;base64," + base64Encode(tinyPng());
  postJson("/api/team-logo", {{"team", "Alpha"}, {"name", "a.png"}, {"data", png}});
  const std::string logo = "document.querySelector('#teamL .logo')";
  ASSERT_TRUE(browser_->waitFor(logo + ".classList.contains('has-logo')"));
  const std::string first = eval(logo + ".querySelector('img').src");
  EXPECT_NE(first.find("/logo/alpha?v="), std::string::npos) << first;
  postJson("/api/team-logo",
           {{"team", "Alpha"},
            {"name", "a.svg"},
            {"data", "data:image/svg+xml;base64," +
                         base64Encode("<svg xmlns='http://www.w3.org/2000/svg' width='8' "
                                      "height='8'><rect width='8' height='8'/></svg>")}});
  ASSERT_TRUE(browser_->waitFor(logo + ".querySelector('img').src !== " + json(first).dump()));
  ASSERT_TRUE(browser_->waitFor(logo + ".classList.contains('has-logo')"));
  postJson("/api/player-photo", {{"name", "Epistaxis"}, {"file", "e.png"}, {"data", png}});
  ASSERT_TRUE(browser_->waitFor(
      "document.querySelector('#observed .photo').classList.contains('has-photo')"));

  // Pictures of the maps dropped by the streamer: seen at the next listing.
  test::writeText(dir_.path() / "maps" / "de_mirage.png", tinyPng());
  ASSERT_TRUE(makeDirs(dir_.path() / "mapshots"));
  test::writeText(dir_.path() / "mapshots" / "de_inferno.png", tinyPng());
  EXPECT_TRUE(hud_.refreshPictures());
  ASSERT_TRUE(browser_->waitFor("document.getElementById('radar').dataset.ground === 'picture'"));
  ASSERT_TRUE(browser_->waitFor(
      "[...document.querySelectorAll('#vetoscreen .vs-card .pic img')].map((i) => "
      "new URL(i.src).pathname).join(',') === '/mapshot/de_inferno,/mapshot/de_mirage'"));
  std::string seen;
  for (const auto& r : pictureRequests()) seen += r + "\n";
  for (const char* want : {"/logo/alpha?v=", "/photo/epistaxis?v=", "/maps/de_mirage.png?v=",
                           "/mapshot/de_inferno?v=", "/mapshot/de_mirage?v="})
    EXPECT_NE(seen.find(want), std::string::npos) << want << " in\n" << seen;
  for (const auto& r : pictureRequests()) EXPECT_EQ(r.substr(0, 4), "200 ") << r;
}

// No picture of the map: players and the bomb on a dark disc; the corners
// stay clear (no grey square, no frame). With the picture: drawn edge to edge.
TEST_F(HudRadarPage, WithoutAPictureTheRadarIsADarkDisc) {
  options([](json& o) {
    o["radarZoom"] = false;
    o["radarSize"] = 400;
  });
  show(gsiFixture("csgo-observer-14-allplayers-bomb-carried.json"));
  ASSERT_TRUE(browser_->waitFor("!document.getElementById('radar').hidden"));
  ASSERT_TRUE(browser_->waitFor("document.getElementById('radar').dataset.ground === 'disc'"));
  for (auto [x, y] : {std::pair{2, 2}, {397, 2}, {2, 397}, {397, 397}, {40, 40}, {360, 40}})
    EXPECT_EQ(alphaAt(x, y), 0) << x << "," << y;
  int dark = 0;
  for (auto [x, y] :
       {std::pair{200, 12}, {12, 200}, {388, 200}, {200, 388}, {60, 60}, {340, 340}}) {
    const json px =
        eval("[...document.querySelector('#radar canvas').getContext('2d').getImageData(" +
             std::to_string(x) + ", " + std::to_string(y) + ", 1, 1).data]");
    if (px[3].get<int>() >= 100 && px[3].get<int>() <= 180 && px[0].get<int>() < 60) ++dark;
  }
  EXPECT_GE(dark, 5) << "the disc's ground, but where a player or a mark is drawn";
  browser_->screenshot(screenshotDir() / "radar-disc.png", true);

  test::writeText(dir_.path() / "maps" / "de_mirage.png", tinyPng());
  EXPECT_TRUE(hud_.refreshPictures());
  ASSERT_TRUE(browser_->waitFor("document.getElementById('radar').dataset.ground === 'picture'"));
  ASSERT_TRUE(test::eventually([&] { return alphaAt(2, 2) == 255; }, std::chrono::seconds(5)));
}

// The page places the players with the installed game's figures: a pak built
// here, whose Mirage overview differs from the shipped one, moves the dots.
TEST_F(HudRadarPage, PlayersArePlacedByTheInstalledGamesFigures) {
  test::TempDir steam;
  const fs::path csgo = steam.path() / "steamapps/common/Counter-Strike Global Offensive/game/csgo";
  ASSERT_TRUE(makeDirs(csgo / "cfg"));
  const double posX = -3630, posY = 2013, scale = 6;  // shipped: -3230, 1713, 5
  writePak(csgo, 2,
           {{"txt", "resource/overviews", "de_mirage",
             "\"de_mirage\"\n{\n\t\"pos_x\"\t\"-3630\"\n\t\"pos_y\"\t\"2013\"\n\t\"scale\"\t\"6"
             "\"\n}\n",
             0, 12}});
  readGameRadar(hud_, {steam.path()}, {}, *makeNullLogger());
  options([](json& o) {
    o["radarZoom"] = false;
    o["radarSize"] = 400;
    o["radarDot"] = 24;
    o["colors"] = {{"ct", "#0000ff"}, {"t", "#ff0000"}, {"smoke", "#cdcdd2"}};
  });
  json doc = gsiFixture("csgo-observer-14-allplayers-bomb-carried.json");
  show(doc);
  ASSERT_TRUE(browser_->waitFor("!document.getElementById('radar').hidden"));
  EXPECT_EQ(eval("brivoHudTest.payload().map_calibration.source"), "game");
  auto at = [&](const std::string& id, double px, double py, double sc) {
    std::string pos = doc["allplayers"][id]["position"];
    double x = std::stod(pos), y = std::stod(pos.substr(pos.find(',') + 1)), k = 400.0 / 1024.0;
    return std::pair<double, double>((x - px) / sc * k, (py - y) / sc * k);
  };
  auto ring = [&](std::pair<double, double> c, bool ct) {
    return eval(radarRingScript(c, ct)).get<int>();
  };
  const std::string muminek = "76561199031036917", epistaxis = "76561198895440632";
  ASSERT_TRUE(test::eventually([&] { return ring(at(muminek, posX, posY, scale), true) >= 6; },
                               std::chrono::seconds(10)))
      << "Muminek (CT) where the game's figures put him";
  EXPECT_GE(ring(at(epistaxis, posX, posY, scale), false), 6) << "Epistaxis (T)";
  EXPECT_EQ(ring(at(muminek, -3230, 1713, 5), true), 0) << "not where the shipped figures would";
}

}  // namespace
}  // namespace brivo::hud

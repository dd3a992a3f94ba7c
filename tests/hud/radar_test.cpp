// The radar's calibration: the game's pak directory (built here, as the game
// lays it out: one overview file inside the directory file, one in a
// numbered archive), its overview files, the shipped figures, and what the
// pages receive in the payload. Also the payload's list of the pictures that
// exist.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/assets.h"
#include "common/files.h"
#include "hud/hud.h"
#include "hud/overview.h"
#include "hud/pictures.h"
#include "hud/radar_maps.h"
#include "hud/start.h"
#include "hud/vpk.h"
#include "support/testsupport.h"
#include "vpk_builder.h"

using namespace brivo;
using namespace brivo::hud;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The overview files as the game writes them (comments, tabs, sections).
const char* kTrain = R"("de_train"
{
	"material"	"overviews/de_train"	// texture file
	"pos_x"		"-2308"	// upper left world coordinate
	"pos_y"		"2078"
	"scale"		"4.082077"
	"rotate"	"0"
	"zoom"		"0"
}
)";
const char* kNuke = R"("de_nuke"
{
	"material"	"overviews/de_nuke"
	"pos_x"		"-3453"
	"pos_y"		"2887"
	"scale"		"7.00"
	"verticalsections"
	{
		"default" // use the primary radar image
		{
			"AltitudeMax" "10000"
			"AltitudeMin" "-495"
		}
		"lower" // i.e. de_nuke_lower_radar.dds
		{
			"AltitudeMax" "-495"
			"AltitudeMin" "-10000"
		}
	}
}
)";

std::vector<PakFile> gameLikeFiles() {
  return {
      {"txt", "resource/overviews", "de_train", kTrain, kVpkInDirectory, 16},
      {"txt", "resource/overviews", "de_nuke", kNuke, 0, 0},
      {"vmat_c", "materials/overviews", "de_train", std::string(300, 'x'), 0, 40},
      {"txt", "resource", "gameinfo", "nothing", 1, 0},
  };
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

json shippedMaps() { return json::parse(*asset("hud/maps/maps.json")); }

json payloadOf(const Hud& hud) { return json::parse(hud.payload()->substr(6)); }

}  // namespace

TEST(Vpk, BothVersionsListEveryFileWithItsPlace) {
  for (int version : {1, 2}) {
    std::map<std::uint16_t, std::string> archives;
    const std::string d = buildPak(version, gameLikeFiles(), archives);
    auto dir = parseVpkDirectory(bytesOf(d));
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(dir->header.version, static_cast<std::uint32_t>(version));
    std::map<std::string, VpkEntry> by;
    for (const auto& e : dir->entries) by[e.path] = e;
    ASSERT_EQ(by.size(), 4u);
    const VpkEntry& train = by.at("resource/overviews/de_train.txt");
    EXPECT_EQ(train.archive, kVpkInDirectory);
    EXPECT_EQ(train.preloadSize, 16);
    const std::string_view rest(d.data() + dir->header.dataStart() + train.offset, train.length);
    auto whole = vpkEntryBytes(train, bytesOf(d), bytesOf(std::string(rest)));
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, kTrain);
    const VpkEntry& nuke = by.at("resource/overviews/de_nuke.txt");
    EXPECT_EQ(nuke.archive, 0);
    EXPECT_EQ(archives[0].substr(nuke.offset, nuke.length), kNuke);
    EXPECT_EQ(by.at("materials/overviews/de_train.vmat_c").size(), 300u);
    // Kept by path: the others are checked, not kept.
    auto some =
        parseVpkDirectory(bytesOf(d), [](std::string_view p) { return p.find("nuke") != p.npos; });
    ASSERT_TRUE(some);
    ASSERT_EQ(some->entries.size(), 1u);
    EXPECT_EQ(some->entries[0].path, "resource/overviews/de_nuke.txt");
  }
  EXPECT_EQ(vpkArchiveName("pak01_dir.vpk", 12), "pak01_012.vpk");
  EXPECT_EQ(vpkArchiveName("de_foo.vpk", 0), "");
}

// Every cut of a directory, and directories that lie about their sizes, end
// in a French error: no crash, no read past the bytes given (the sanitizers
// of the fuzz build watch the same code), nothing allocated from a claimed size.
TEST(Vpk, TruncatedAndHostileDirectoriesAreRefused) {
  std::map<std::uint16_t, std::string> archives;
  const std::string d = buildPak(2, gameLikeFiles(), archives);
  auto whole = parseVpkHeader(bytesOf(d));
  ASSERT_TRUE(whole);
  auto patched = [&](std::size_t at, std::uint32_t v, int width) {
    std::string s = d;
    for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  // Cut anywhere, or with a header that says the tree ends there.
  for (std::size_t n = 0; n < whole->dataStart(); ++n) {
    auto r = parseVpkDirectory(bytesOf(d.substr(0, n)));
    ASSERT_FALSE(r) << "cut at " << n;
    EXPECT_EQ(r.error().message().rfind("vpk : ", 0), 0u) << r.error().message();
    if (n < 28) continue;
    auto shorter = parseVpkDirectory(bytesOf(patched(8, static_cast<std::uint32_t>(n - 28), 4)));
    ASSERT_FALSE(shorter) << "tree of " << n - 28;
    EXPECT_EQ(shorter.error().message().rfind("vpk : ", 0), 0u) << shorter.error().message();
  }
  const std::size_t firstEntry =
      28 + std::strlen("txt") + 1 + std::strlen("resource") + 1 + std::strlen("gameinfo") + 1;
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {patched(0, 0x12345678, 4), "vpk : signature inconnue"},
      {patched(4, 3, 4), "vpk : version 3 non prise en charge"},
      {d.substr(0, 20), "vpk : en-tête tronqué"},
      {patched(8, 0xffffffff, 4), "vpk : arborescence de 4294967295 octets au-delà du fichier (" +
                                      std::to_string(d.size()) + " octets)"},
      {patched(firstEntry + 4, 0xffff, 2),
       "vpk : arborescence tronquée à l'octet " + std::to_string(firstEntry + 18)},
      {patched(firstEntry + 16, 0, 2),
       "vpk : entrée « resource/gameinfo.txt » mal terminée à l'octet " +
           std::to_string(firstEntry + 16)},
  };
  for (const auto& c : cases) {
    auto r = parseVpkDirectory(bytesOf(c.bytes));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  VpkEntry e;
  e.path = "a.txt";
  e.preloadAt = d.size() - 2;
  e.preloadSize = 4;
  EXPECT_EQ(vpkEntryBytes(e, bytesOf(d), {}).error().message(),
            "vpk : données préchargées de « a.txt » hors du fichier");
  e.preloadSize = 0;
  e.length = 10;
  EXPECT_EQ(vpkEntryBytes(e, bytesOf(d), bytesOf("abc")).error().message(),
            "vpk : « a.txt » tronqué (3 octets sur 10)");
}

TEST(Overview, GameFilesGiveTheShippedFiguresShape) {
  auto train = parseOverview(kTrain);
  ASSERT_TRUE(train) << train.error().message();
  EXPECT_EQ(calibrationJson(*train), json::parse(R"({"resolution": 4.082077,
      "offset": {"x": 2308, "y": 2102.046848}})"))
      << calibrationJson(*train).dump();
  auto nuke = parseOverview(kNuke);
  ASSERT_TRUE(nuke);
  EXPECT_EQ(calibrationJson(*nuke), shippedMaps()["de_nuke"]) << calibrationJson(*nuke).dump();
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"("m" { "pos_x" "1" "pos_y" "2" })", "aperçu de carte : scale manquant"},
      {R"("m" { "pos_x" "1" "pos_y" "2" "scale" "0" })", "aperçu de carte : scale invalide"},
      {R"("m" { "pos_x" "1e999" "pos_y" "2" "scale" "3" })", "aperçu de carte : pos_x invalide"},
      {R"("m" { "pos_x" "-1x" "pos_y" "2" "scale" "3" })", "aperçu de carte : pos_x invalide"},
      {R"("m" "v")", "aperçu de carte : bloc absent"},
      {R"("m" { "pos_x" "1")", "aperçu de carte : vdf : bloc non fermé"},
  };
  for (const auto& b : bad) {
    auto r = parseOverview(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.error);
  }
}

// The figures shipped for systems without the game are the game's own (the
// calibration fixture holds them as the game publishes them), de_train too.
TEST(RadarMapsFile, ShippedFiguresAreTheGamesOwn) {
  json shipped = shippedMaps();
  json game = json::parse(test::readText(test::fixturesDir() / "maps" / "overviews.json"));
  for (const auto& [name, g] : game.items()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(shipped.contains(name));
    Overview o{g["pos_x"], g["pos_y"], g["scale"], {}};
    for (const auto& l : g["levels"]) o.levels.push_back({l["name"], l["z_min"], l["z_max"]});
    json want = calibrationJson(o), got = shipped[name];
    EXPECT_DOUBLE_EQ(got["resolution"].get<double>(), want["resolution"].get<double>());
    EXPECT_NEAR(got["offset"]["x"].get<double>(), want["offset"]["x"].get<double>(), 1e-3);
    EXPECT_NEAR(got["offset"]["y"].get<double>(), want["offset"]["y"].get<double>(), 1e-3);
    EXPECT_EQ(got.value("zRange", json()), want.value("zRange", json()));
    EXPECT_EQ(got.value("splits", json()), want.value("splits", json()));
  }
  ASSERT_TRUE(shipped.contains("de_train"));
  EXPECT_EQ(shipped["de_train"], calibrationJson(*parseOverview(kTrain)));
}

// The game's pak read from the disk: the overview inside the directory file
// and the one in pak01_000.vpk, in both versions.
TEST(RadarMapsFile, GamePakGivesEachMapsCalibration) {
  for (int version : {1, 2}) {
    test::TempDir dir;
    fs::path pak = writePak(dir.path(), version, gameLikeFiles());
    auto got = readGameOverviews(pak);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->skipped.empty()) << got->skipped.front();
    ASSERT_EQ(got->maps.size(), 2u);
    EXPECT_EQ(got->maps.at("de_train"), calibrationJson(*parseOverview(kTrain)));
    EXPECT_EQ(got->maps.at("de_nuke"), shippedMaps()["de_nuke"]);
  }
}

// A pak whose entries point outside their archives, or whose archive is
// missing, leaves those maps out with the reason; a directory that claims a
// huge tree is refused before anything that size is read.
TEST(RadarMapsFile, BrokenPakLeavesMapsOutWithTheReason) {
  test::TempDir dir;
  std::vector<PakFile> files = gameLikeFiles();
  files.push_back({"txt", "resource/overviews", "de_gone", kTrain, 7, 0});
  files.push_back({"txt", "resource/overviews", "de_bad", "\"x\" { }", kVpkInDirectory, 0});
  fs::path pak = writePak(dir.path(), 2, files);
  fs::remove(dir.path() / "pak01_007.vpk");
  // de_nuke's archive cut short.
  std::string a0 = test::readText(dir.path() / "pak01_000.vpk");
  test::writeText(dir.path() / "pak01_000.vpk", a0.substr(0, 10));
  auto got = readGameOverviews(pak);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->maps.size(), 1u);
  EXPECT_TRUE(got->maps.count("de_train"));
  ASSERT_EQ(got->skipped.size(), 3u);
  std::string all;
  for (const auto& s : got->skipped) all += s + "\n";
  EXPECT_NE(all.find("resource/overviews/de_bad.txt : aperçu de carte : pos_x manquant"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("resource/overviews/de_gone.txt : pak01_007.vpk : fichier illisible"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("resource/overviews/de_nuke.txt : pak01_000.vpk : "), std::string::npos)
      << all;

  std::string d = test::readText(pak);
  d[8] = d[9] = d[10] = d[11] = '\x7f';
  test::writeText(pak, d);
  auto huge = readGameOverviews(pak);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "pak01_dir.vpk : arborescence de 2139062143 octets, trop grande");
  test::writeText(pak, d.substr(0, 6));
  EXPECT_EQ(readGameOverviews(pak).error().message(),
            "pak01_dir.vpk : 12 octets demandés à l'octet 0 d'un fichier de 6 "
            "octets");
}

// The pages receive the calibration of the map being played: the installed
// game's when it has the map, else the shipped one, else none.
TEST(RadarPayload, CalibrationOfTheMapPlayedFromTheGameFirst) {
  test::TempDir steam;
  const fs::path csgo = steam.path() / "steamapps/common/Counter-Strike Global Offensive/game/csgo";
  ASSERT_TRUE(makeDirs(csgo / "cfg"));
  std::vector<PakFile> files = gameLikeFiles();
  // The game's figures differ from the shipped ones after an update.
  files[1].content = std::string(kNuke).replace(std::string(kNuke).find("-3453"), 5, "-3400");
  writePak(csgo, 2, files);

  Hud hud("tok", makeNullLogger());
  auto post = [&](const std::string& map) {
    ASSERT_EQ(hud.ingest(json{{"auth", {{"token", "tok"}}}, {"map", {{"name", map}}}}.dump()), 200);
  };
  post("de_nuke");
  ASSERT_TRUE(payloadOf(hud).contains("map_calibration")) << payloadOf(hud).dump();
  json shipped = shippedMaps()["de_nuke"];
  shipped["source"] = "brivo";
  EXPECT_EQ(payloadOf(hud)["map_calibration"], shipped);
  post("de_train");
  json train = payloadOf(hud)["map_calibration"];
  EXPECT_EQ(train.value("source", ""), "brivo");
  EXPECT_DOUBLE_EQ(train["offset"]["x"].get<double>(), 2308);

  readGameRadar(hud, {steam.path()}, {}, *makeNullLogger());
  EXPECT_EQ(hud.radarMaps().gameCount(), 2u);
  post("de_nuke");
  json nuke = payloadOf(hud)["map_calibration"];
  EXPECT_EQ(nuke.value("source", ""), "game");
  EXPECT_EQ(nuke["offset"]["x"], 3400);
  EXPECT_EQ(nuke["splits"], shipped["splits"]);
  post("workshop/123456/De_Train");
  EXPECT_EQ(payloadOf(hud)["map_calibration"].value("source", ""), "game");
  post("de_nowhere");
  EXPECT_FALSE(payloadOf(hud).contains("map_calibration"));
}

// The payload names the pictures that exist for what it shows, each with a
// revision that changes when the file does; nothing for the others.
TEST(PicturesPayload, OnlyExistingPicturesWithTheirRevisions) {
  test::TempDir dir;
  for (const char* f : {"logos", "players", "maps", "mapshots"})
    ASSERT_TRUE(makeDirs(dir.path() / f));
  test::writeText(dir.path() / "logos" / "alpha.png", "A");
  test::writeText(dir.path() / "logos" / "unused.png", "U");
  test::writeText(dir.path() / "players" / "muminek.jpg", "M");
  test::writeText(dir.path() / "players" / "steam-76561198895440632.jpg", "S");
  test::writeText(dir.path() / "maps" / "de_mirage.png", "R");
  test::writeText(dir.path() / "mapshots" / "De_Inferno.jpg", "I");
  Hud hud("tok", makeNullLogger());
  hud.setPictureFolder(dir.path());
  json doc = {{"auth", {{"token", "tok"}}},
              {"map",
               {{"name", "de_mirage"},
                {"team_ct", {{"name", "Team Alpha"}}},
                {"team_t", {{"name", "Beta"}}}}},
              {"allplayers",
               {{"76561199031036917", {{"name", "Muminek"}}},
                {"76561198895440632", {{"name", "Epistaxis"}}}}}};
  ASSERT_EQ(hud.ingest(doc.dump()), 200);
  hud.setVeto(json::array({{{"action", "pick"}, {"map", "de_inferno"}, {"pickedBy", "Beta"}},
                           {{"action", "ban"}, {"map", "de_nuke"}}}));
  json p = payloadOf(hud)["pictures"];
  auto names = [](const json& o) {
    std::vector<std::string> v;
    for (const auto& [k, _] : o.items()) v.push_back(k);
    return v;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(p["logo"]), V{"alpha"});
  EXPECT_EQ(names(p["photo"]), (V{"muminek", "steam-76561198895440632"}));
  EXPECT_EQ(names(p["radar"]), V{"de_mirage"});
  EXPECT_EQ(names(p["mapshot"]), (V{"de_inferno", "de_mirage"}));
  const auto rev = p["logo"]["alpha"].get<std::uint64_t>();
  EXPECT_GT(rev, 0u);
  EXPECT_LT(rev, 1ull << 53);

  // A new logo for Beta (an upload bumps the counter and lists again), a new
  // radar picture dropped by hand (seen at the next listing).
  test::writeText(dir.path() / "logos" / "beta.svg", "<svg/>");
  hud.bumpLogoRev();
  p = payloadOf(hud)["pictures"];
  EXPECT_EQ(names(p["logo"]), (V{"alpha", "beta"}));
  EXPECT_FALSE(hud.refreshPictures()) << "nothing changed since";
  test::writeText(dir.path() / "logos" / "alpha.png", "a new and longer logo");
  test::writeText(dir.path() / "maps" / "de_inferno.png", "R2");
  EXPECT_TRUE(hud.refreshPictures());
  p = payloadOf(hud)["pictures"];
  EXPECT_NE(p["logo"]["alpha"].get<std::uint64_t>(), rev);
  EXPECT_EQ(names(p["radar"]), V{"de_mirage"}) << "only the map being played";
  // The veto card's picture: the screenshot first, else the radar picture.
  const json shot = p["mapshot"]["de_inferno"];
  fs::remove(dir.path() / "mapshots" / "De_Inferno.jpg");
  EXPECT_TRUE(hud.refreshPictures());
  p = payloadOf(hud)["pictures"];
  ASSERT_TRUE(p["mapshot"].contains("de_inferno"));
  EXPECT_NE(p["mapshot"]["de_inferno"], shot);
}

// A listing that began before an upload and ends after the upload's own
// listing must not put the older view back: the new logo would leave the
// pages until the next tick.
TEST(PicturesPayload, ASlowOlderListingNeverReplacesANewerOne) {
  test::TempDir dir;
  Hud hud("tok", makeNullLogger());
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool firstInside = false, releaseFirst = false;
  hud.setPictureScanner([&](const fs::path&) {
    std::unique_lock lk(mu);
    const int call = ++calls;
    PictureSet set;
    if (call == 2) {  // the slow one, begun before the upload
      firstInside = true;
      cv.notify_all();
      cv.wait(lk, [&] { return releaseFirst; });
      return set;
    }
    if (call >= 3) set.logos["beta"] = 7;  // the upload's own listing
    return set;
  });
  hud.setPictureFolder(dir.path());  // listing 1
  json doc = {{"auth", {{"token", "tok"}}},
              {"map", {{"name", "de_mirage"}, {"team_t", {{"name", "Beta"}}}}}};
  ASSERT_EQ(hud.ingest(doc.dump()), 200);
  std::thread slow([&] { hud.refreshPictures(); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return firstInside; }));
  }
  hud.bumpLogoRev();  // listing 3 stores the new logo
  EXPECT_TRUE(payloadOf(hud)["pictures"]["logo"].contains("beta"));
  {
    std::lock_guard lk(mu);
    releaseFirst = true;
  }
  cv.notify_all();
  slow.join();
  EXPECT_TRUE(payloadOf(hud)["pictures"]["logo"].contains("beta"))
      << "the slow listing put back the view from before the upload";
}

// Maps the game's pak lacks come from their own paks: an official map's in
// csgo/maps, a workshop map's in the library's workshop folder.
TEST(RadarPayload, MapPaksAndWorkshopMapsAddTheirOwn) {
  test::TempDir steam;
  const fs::path steamapps = steam.path() / "steamapps";
  const fs::path csgo = steamapps / "common/Counter-Strike Global Offensive/game/csgo";
  ASSERT_TRUE(makeDirs(csgo / "cfg"));
  ASSERT_TRUE(makeDirs(csgo / "maps"));
  ASSERT_TRUE(makeDirs(steamapps / "workshop/content/730/3070284539"));
  writePak(csgo, 2, gameLikeFiles());
  auto single = [](const std::string& map, const std::string& posX) {
    std::string text = kTrain;
    text.replace(text.find("de_train"), 8, map);
    text.replace(text.find("-2308"), 5, posX);
    std::map<std::uint16_t, std::string> none;
    return buildPak(2, {{"txt", "resource/overviews", map, text, kVpkInDirectory, 8}}, none);
  };
  test::writeText(csgo / "maps" / "de_new.vpk", single("de_new", "-1000"));
  // A numbered archive holds bytes only: never read as a directory.
  test::writeText(csgo / "maps" / "de_new_000.vpk", "not a directory");
  // The game's own de_train wins over a workshop copy of it.
  test::writeText(steamapps / "workshop/content/730/3070284539/de_foo.vpk",
                  single("de_foo", "-3000"));
  test::writeText(steamapps / "workshop/content/730/3070284539/train.vpk",
                  single("de_train", "-9999"));

  auto got = readCs2Overviews(csgo);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->skipped.empty()) << got->skipped.front();
  EXPECT_EQ(got->maps.size(), 4u);
  EXPECT_EQ(got->maps.at("de_new")["offset"]["x"], 1000);
  EXPECT_EQ(got->maps.at("de_foo")["offset"]["x"], 3000);
  EXPECT_EQ(got->maps.at("de_train")["offset"]["x"], 2308);

  Hud hud("tok", makeNullLogger());
  readGameRadar(hud, {steam.path()}, {}, *makeNullLogger());
  ASSERT_EQ(hud.ingest(json{{"auth", {{"token", "tok"}}},
                            {"map", {{"name", "workshop/3070284539/de_foo"}}}}
                           .dump()),
            200);
  json cal = payloadOf(hud)["map_calibration"];
  EXPECT_EQ(cal.value("source", ""), "game");
  EXPECT_EQ(cal["offset"]["x"], 3000);
}

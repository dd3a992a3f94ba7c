// The automatic observer in the running program: a round of game-state
// posts reaches the HUD server, and the observer presses the killers' slot
// keys into a focused stand-in for the game's window under Xvfb.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/testsupport.h"

namespace brivo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Player {
  std::string id, name, team;
  int slot;
  int roundKills = 0;
};

// A live round with everyone far apart: only kills move the camera.
json roundDoc(const std::vector<Player>& ps, const std::string& token) {
  json all = json::object();
  int i = 0;
  for (const Player& p : ps) {
    all[p.id] = {{"name", p.name},
                 {"observer_slot", p.slot},
                 {"team", p.team},
                 {"state", {{"health", 100}, {"round_kills", p.roundKills}}},
                 {"match_stats", {{"kills", p.roundKills}}},
                 {"position", std::to_string(i++ * 6000) + ", 0, 0"},
                 {"forward", "0, 1, 0"}};
  }
  return {{"provider", {{"name", "Counter-Strike: Global Offensive"}, {"appid", 730}}},
          {"map", {{"name", "de_mirage"}, {"phase", "live"}, {"round", 3}}},
          {"round", {{"phase", "live"}}},
          {"phase_countdowns", {{"phase", "live"}, {"phase_ends_in", "80.0"}}},
          {"allplayers", all},
          {"auth", {{"token", token}}}};
}

TEST(ObserverInTheProgram, KillersSlotKeysReachTheFocusedGame) {
  if (!test::VirtualDisplay::installed()) GTEST_SKIP() << "Xvfb not installed";
  test::TempDir home;
  test::VirtualDisplay xvfb(home / "xvfb.log");
  ASSERT_TRUE(xvfb.ready());
  const std::string display = "DISPLAY=" + xvfb.name();

  // The game's stand-in, named as the game, takes the focus.
  fs::copy_file(BRIVO_FAKE_GAME, home / "cs2");
  const fs::path keys = home / "keys.txt";
  test::Child game({(home / "cs2").string(), keys.string()}, home / "game.log", {display});

  fs::create_directories(home / "Brivo");
  test::writeText(home / "Brivo" / "config.json", R"({"listenAddr": ":0", "game": "cs2"})");
  std::vector<std::string> env = {"LOCALAPPDATA=" + home.path().string(),
                                  "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(),
                                  "HOME=" + home.path().string(), display};
  for (auto& e : test::anyPortEnv(home / "ports.json")) env.push_back(e);
  test::Child brivo({BRIVO_BIN}, home / "out.log", env);
  auto ports = test::waitForPorts(home / "ports.json", 20s, &brivo);
  ASSERT_TRUE(ports) << test::readText(home / "out.log");
  const int hudPort = ports->hud;
  json tokenFile = json::parse(test::readText(home / "Brivo" / "gsi_token.json"), nullptr, false);
  ASSERT_TRUE(tokenFile.is_object());
  const std::string token = tokenFile.value("gsiToken", "");

  // Brivo opens its control window on start and, with no window manager to
  // ask, GTK hands it the keyboard focus: the streamer clicks back into the
  // game, which then holds the focus.
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string out = test::readText(home / "out.log");
        return out.find("Fenêtre de contrôle ouverte.") != std::string::npos ||
               out.find("Fenêtre de contrôle impossible") != std::string::npos;
      },
      20s))
      << test::readText(home / "out.log");
  const fs::path focused = keys.string() + ".focused";
  auto gameHoldsFocus = [&] {
    if (!fs::exists(focused)) ::kill(game.pid(), SIGUSR1);
    std::this_thread::sleep_for(300ms);
    return fs::exists(focused);
  };
  ASSERT_TRUE(test::eventually([&] { return gameHoldsFocus() && gameHoldsFocus(); }, 10s))
      << test::readText(home / "game.log");

  httplib::Client hud("127.0.0.1", hudPort);
  auto post = [&](const std::string& path, const json& body) {
    auto r = hud.Post(path, body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << path;
  };
  std::vector<Player> ps = {{"76561190000000001", "ace", "CT", 1},
                            {"76561190000000002", "bob", "T", 2},
                            {"76561190000000003", "cid", "T", 10},
                            {"76561190000000004", "dan", "CT", 4}};
  post("/", roundDoc(ps, token));
  // Kills made before the observer is on are history, not news.
  ps[1].roundKills = 1;
  post("/", roundDoc(ps, token));
  post("/api/options", {{"autoObs", true}, {"autoObsSwitch", true}});
  std::this_thread::sleep_for(400ms);  // a few passes see the round as it is
  EXPECT_EQ(test::readText(keys), "");

  auto killAndExpect = [&](size_t who, const std::string& expected) {
    ps[who].roundKills++;
    post("/", roundDoc(ps, token));
    EXPECT_TRUE(test::eventually([&] { return test::readText(keys) == expected; }, 10s))
        << ps[who].name << ": " << test::readText(keys);
  };
  killAndExpect(0, "2\n");     // ace, slot 1
  killAndExpect(3, "2\n5\n");  // dan, slot 4
  // cid sits in slot 10, which has no key: nothing is pressed.
  ps[2].roundKills = 1;
  post("/", roundDoc(ps, token));
  std::this_thread::sleep_for(500ms);
  killAndExpect(1, "2\n5\n3\n");  // bob, slot 2

  ASSERT_EQ(::kill(brivo.pid(), SIGTERM), 0);
  EXPECT_EQ(brivo.wait(10s), 0) << test::readText(home / "out.log");
}

}  // namespace
}  // namespace brivo

// The game's window under X11, with Xvfb and a small X client named like
// the game that records the keys it receives.
#include "platform/game_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/testsupport.h"

using namespace brivo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(GameExecutable, Names) {
  for (const char* yes : {"/home/u/.steam/game/bin/linuxsteamrt64/cs2", "C:\\Games\\CS2.EXE",
                          "Z:\\steam\\game\\bin\\win64\\cs2.exe", "cs2"})
    EXPECT_TRUE(platform::isGameExecutable(yes)) << yes;
  for (const char* no : {"/usr/bin/cs2x", "/opt/cs2/obs", "C:\\cs2.exe\\other.exe", "", "xcs2"})
    EXPECT_FALSE(platform::isGameExecutable(no)) << no;
}

TEST(GameInputX11, FocusFollowsTheGameWindowAndKeysReachIt) {
  if (!test::VirtualDisplay::installed()) GTEST_SKIP() << "Xvfb not installed";
  test::TempDir dir;
  test::VirtualDisplay xvfb(dir / "xvfb.log");
  ASSERT_TRUE(xvfb.ready());
  const std::string& disp = xvfb.name();
  ::setenv("DISPLAY", disp.c_str(), 1);
  auto input = platform::makeGameInput(nullptr);
  EXPECT_FALSE(input->gameFocused());  // no active window yet

  // Another program takes the focus: not the game.
  fs::copy_file(BRIVO_FAKE_GAME, dir / "notgame");
  fs::copy_file(BRIVO_FAKE_GAME, dir / "cs2");
  auto otherKeys = dir / "other-keys.txt";
  {
    test::Child other({(dir / "notgame").string(), otherKeys.string()}, dir / "other.log",
                      {"DISPLAY=" + disp});
    // Once its window is the active one, the check says no.
    auto active = dir / "active.txt";
    ASSERT_TRUE(test::eventually(
        [&] {
          test::Child xprop({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, active, {"DISPLAY=" + disp});
          return xprop.wait(10s) == 0 &&
                 test::readText(active).find("window id # 0x") != std::string::npos;
        },
        20s));
    EXPECT_FALSE(input->gameFocused());
  }

  auto keys = dir / "keys.txt";
  test::Child game({(dir / "cs2").string(), keys.string()}, dir / "game.log", {"DISPLAY=" + disp});
  ASSERT_TRUE(test::eventually([&] { return input->gameFocused(); }, 20s));
  // The observer's slot keys 1, 5 and 0; 12 and more have no key here.
  for (int scan : {2, 6, 11}) EXPECT_TRUE(input->tapScanCode(scan, 25ms));
  EXPECT_FALSE(input->tapScanCode(0, 25ms));
  EXPECT_TRUE(test::eventually([&] { return test::readText(keys) == "2\n6\n11\n"; }, 20s))
      << test::readText(keys);
  EXPECT_FALSE(input->keyDown(platform::Key::K));
}

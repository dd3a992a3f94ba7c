// Media names, the replacement of a slug's file and the team library index.
#include "hud/media.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/slug.h"
#include "support/testsupport.h"

namespace brivo::hud {
namespace {

namespace fs = std::filesystem;

TEST(Media, Names) {
  struct Case {
    const char* in;
    const char* slug;
  } slugs[] = {{"My Team", "my-team"},
               {"  Foo!!Bar ", "foo-bar"},
               {"NAVI", "navi"},
               {"-_-", ""},
               {"G2 Esports", "g2-esports"},
               {"Ünïcode", "unicode"},
               {"Équipe Élan", "equipe-elan"}};
  for (const auto& c : slugs) EXPECT_EQ(slugify(c.in), c.slug) << c.in;

  struct Clean {
    const char* in;
    const char* out;
  } names[] = {{"Team Foo", "Foo"}, {"team_Vitality", "Vitality"},
               {"TEAM--x", "x"},    {"Teamliquid", "Teamliquid"},
               {" Team ", "Team"},  {"Foo Team", "Foo Team"}};
  for (const auto& c : names) EXPECT_EQ(cleanTeamName(c.in), c.out) << c.in;
  EXPECT_EQ(slugify(cleanTeamName("Team Foo")), "foo");

  EXPECT_EQ(pictureExt("logo.PNG"), ".png");
  EXPECT_EQ(pictureExt("a.b.JpEg"), ".jpeg");
  EXPECT_EQ(pictureExt("x.svg"), ".svg");
  EXPECT_EQ(pictureExt("x.html"), "");
  EXPECT_EQ(pictureExt("noext"), "");
  EXPECT_EQ(pictureExt("dir.png/evil"), "");
  EXPECT_EQ(pictureExt("dir.png\\evil"), "");
}

TEST(Media, ReplaceWritesTheNewFileBeforeRemovingOthers) {
  test::TempDir dir;
  test::writeText(dir / "my-team.jpg", "OLD");
  test::writeText(dir / "my-team-b.png", "OTHER TEAM");
  ASSERT_TRUE(replaceMedia(dir.path(), slugify("My Team"), pictureExt("logo.PNG"), "NEW"));
  EXPECT_EQ(test::readText(dir / "my-team.png"), "NEW");
  EXPECT_FALSE(fs::exists(dir / "my-team.jpg"));
  EXPECT_EQ(test::readText(dir / "my-team-b.png"), "OTHER TEAM");

  // A write that cannot happen leaves the current file in place.
  ASSERT_TRUE(makeDirs(dir / "my-team.gif"));  // a folder where the file should go
  EXPECT_FALSE(replaceMedia(dir.path(), "my-team", ".gif", "GIF"));
  EXPECT_EQ(test::readText(dir / "my-team.png"), "NEW");
}

TEST(Media, LibraryIndex) {
  test::TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "ABC"));
  ASSERT_TRUE(makeDirs(dir / "Zeta Team"));
  test::writeText(dir / "ABC" / "logo.png", "L");
  test::writeText(dir / "ABC" / "Player1.jpg", "P");
  test::writeText(dir / "ABC" / "notes.txt", "no");
  test::writeText(dir / "Zeta Team" / "LOGO.svg", "<svg/>");
  test::writeText(dir / "Zeta Team" / "aaa.webp", "P2");
  TeamLib lib = scanTeamLib(dir.path());
  json idx = teamLibIndex(lib);
  EXPECT_EQ(idx["teams"], json::parse(R"([{"slug":"abc","name":"ABC"},
                                          {"slug":"zeta-team","name":"Zeta Team"}])"));
  EXPECT_EQ(idx["players"], json::parse(R"([{"slug":"player1","name":"Player1"},
                                            {"slug":"aaa","name":"aaa"}])"));
  EXPECT_EQ(lib.logos["abc"].file, dir / "ABC" / "logo.png");
  EXPECT_EQ(teamLibIndex(scanTeamLib(dir / "missing"))["teams"], json::array());
}

}  // namespace
}  // namespace brivo::hud

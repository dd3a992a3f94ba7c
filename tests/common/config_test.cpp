#include "common/config.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "platform/secrets_file.h"
#include "support/testsupport.h"

namespace brivo {
namespace {

struct ConfigFiles : ::testing::Test {
  test::TempDir dir;
  platform::KeyFileCipher cipher{dir / "keys" / "secret.key"};
  MemoryLogger log;
  std::filesystem::path path() const { return dir / "config.json"; }
};

TEST_F(ConfigFiles, DefaultsRoundTripWithEveryKeyInOrder) {
  ASSERT_TRUE(saveConfig(defaultConfig(), path(), cipher));
  auto j = nlohmann::ordered_json::parse(test::readText(path()));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 31u);
  EXPECT_EQ(keys.front(), "listenAddr");
  EXPECT_EQ(keys.back(), "hlCardSize");
  EXPECT_EQ(j["overlayLabel"], "DIFFÉRÉ");
  EXPECT_EQ(j["streamKey"], "");
  EXPECT_EQ(j["highlightsMineOnly"], true);
  auto back = loadConfig(path(), cipher, log);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, defaultConfig());
}

TEST_F(ConfigFiles, ClearStreamKeyIsEncipheredOnSaveAndOnlyNormalisedFieldsFilled) {
  test::writeText(path(), R"({"streamKey": "live_123_abc"})");
  auto c = loadConfig(path(), cipher, log);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->streamKey, "live_123_abc");
  EXPECT_EQ(c->transitionUp, "filler");
  EXPECT_EQ(c->overlayLabel, "DIFFÉRÉ");
  EXPECT_EQ(c->listenAddr, "");
  EXPECT_EQ(c->twitchApp, "");
  EXPECT_EQ(c->hlCardSize, 0);
  ASSERT_TRUE(saveConfig(*c, path(), cipher));
  auto text = test::readText(path());
  EXPECT_EQ(text.find("live_123_abc"), std::string::npos);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["streamKey"].get<std::string>().rfind("dpapi:", 0), 0u);
  auto again = loadConfig(path(), cipher, log);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->streamKey, "live_123_abc");
}

TEST_F(ConfigFiles, KeyFromAnotherUserIsClearedAndLogged) {
  platform::KeyFileCipher other{dir / "other.key"};
  Config c = defaultConfig();
  c.streamKey = "live_secret";
  c.oauthRefreshToken = "refresh";
  ASSERT_TRUE(saveConfig(c, path(), other));
  auto back = loadConfig(path(), cipher, log);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->streamKey, "");
  EXPECT_EQ(back->oauthRefreshToken, "");
  EXPECT_TRUE(log.contains("Clé Twitch illisible (chiffrée sur une autre machine ?) : à re-saisir."));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ConfigFiles, BadFilesGiveErrors) {
  for (std::string body : {"", "{not json", "[1,2]"}) {
    test::writeText(path(), body);
    EXPECT_FALSE(loadConfig(path(), cipher, log)) << body;
  }
  EXPECT_FALSE(loadConfig(dir / "absent.json", cipher, log));
}

TEST_F(ConfigFiles, UnknownGameBecomesCs2) {
  test::writeText(path(), R"({"game": "fortnite"})");
  auto c = loadConfig(path(), cipher, log);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->game, "cs2");
  test::writeText(path(), R"({"game": "valorant"})");
  EXPECT_EQ(loadConfig(path(), cipher, log)->game, "valorant");
}

TEST(GameCaps, TableAndFallback) {
  EXPECT_EQ(gameCaps("valorant").eloSource, "rankapi");
  EXPECT_FALSE(gameCaps("valorant").hud);
  EXPECT_EQ(gameCaps("nope").label, "Counter-Strike 2");
  EXPECT_TRUE(gameCaps("cs2").console);
}

}  // namespace
}  // namespace brivo

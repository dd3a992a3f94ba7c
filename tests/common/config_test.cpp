/*
 * Checks how settings survive a save and a load, through a real file in a temporary folder and
 * with the cipher of the platform. Tests put JSON on disk by hand or with saveConfig, read it with
 * loadConfig, then look at the fields, the text on disk, the file modes or the logged lines.
 * Secrets are clear text in a Config and enciphered in the file; one that the cipher cannot open
 * reads as empty, yet its stored form has to outlive the next save unchanged. Game capabilities
 * are checked last, without a file.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/files.h"
#include "common/strings.h"
#include "support/testsupport.h"
#ifdef _WIN32
#include "platform/secrets_dpapi.h"
#else
#include "platform/secrets_file.h"
#endif

namespace brivo {
namespace {

// Member order matters: the key path of the cipher is built from dir, so dir has to be declared
// first. GoogleTest makes a new fixture for each test, so files, keys and log lines never pass
// from one test to the next.
struct ConfigFiles : ::testing::Test {
  test::TempDir dir;
#ifdef _WIN32
  platform::DpapiCipher cipher;  // the user's own key, kept by the system
#else
  // No test creates the keys folder or this key, so the cipher has to provide both before a first
  // secret can be saved.
  platform::KeyFileCipher cipher{dir / "keys" / "secret.key"};
#endif
  MemoryLogger log;
  std::filesystem::path path() const { return dir / "config.json"; }
};

TEST_F(ConfigFiles, DefaultsRoundTripWithEveryKeyInOrder) {
  ASSERT_TRUE(saveConfig(defaultConfig(), path(), cipher));
  // ordered_json keeps the order of the file. Plain json sorts keys by name, and the checks on the
  // first and last key would then say nothing about what saveConfig wrote.
  auto j = nlohmann::ordered_json::parse(test::readText(path()));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Adding or dropping a setting changes this count. It is an ASSERT because front() and back()
  // below need a list that is not empty.
  ASSERT_EQ(keys.size(), 33u);
  EXPECT_EQ(keys.front(), "listenAddr");
  EXPECT_EQ(keys.back(), "ingestKey");
  EXPECT_EQ(j["ingestKey"], "");  // none: OBS may publish with any key
  EXPECT_EQ(j["overlayLabel"], "DIFFÉRÉ");
  EXPECT_EQ(j["streamKey"], "");
  EXPECT_EQ(j["highlightsMineOnly"], true);
  auto back = loadConfig(path(), cipher, log);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, defaultConfig());
}

TEST_F(ConfigFiles, ClearStreamKeyIsEncipheredOnSaveAndOnlyNormalisedFieldsFilled) {
  // A value without the "dpapi:" prefix is taken as clear text, so a key typed into the file by
  // hand works at the first load.
  test::writeText(path(), R"({"streamKey": "live_123_abc"})");
  auto c = loadConfig(path(), cipher, log);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->streamKey, "live_123_abc");
  EXPECT_EQ(c->transitionUp, "filler");
  EXPECT_EQ(c->overlayLabel, "DIFFÉRÉ");
  // Addresses left out (or empty) are the defaults: a publish never dials
  // an address without a port.
  EXPECT_EQ(c->listenAddr, ":1935");
  EXPECT_EQ(c->twitchAddr, "rtmps://live.twitch.tv:443");
  EXPECT_EQ(c->twitchApp, "app");
  // Absent highlight keys: the card where the defaults put it.
  EXPECT_EQ(c->hlCounterX, 2);
  EXPECT_EQ(c->hlCounterY, 90);
  EXPECT_EQ(c->hlCardSize, 40);
  EXPECT_EQ(c->hlCardColor, "#f0641e");
  EXPECT_EQ(c->hlQuality, "haute");
  EXPECT_EQ(c->hlResolution, "source");
  ASSERT_TRUE(saveConfig(*c, path(), cipher));
  auto text = test::readText(path());
  // The whole text is searched, not just the streamKey field, so a clear copy under another name
  // would fail too.
  EXPECT_EQ(text.find("live_123_abc"), std::string::npos);
  auto j = nlohmann::json::parse(text);
  // rfind from position 0 can only match at the very start, so 0 means "begins with". The prefix
  // is the same with either cipher.
  EXPECT_EQ(j["streamKey"].get<std::string>().rfind("dpapi:", 0), 0u);
  auto again = loadConfig(path(), cipher, log);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->streamKey, "live_123_abc");
}

#ifdef _WIN32
// A value sealed for another Windows account (here: bytes DPAPI did not
// make) is cleared for this run, logged, and kept as it is on disk.
TEST_F(ConfigFiles, KeyFromAnotherUserIsClearedAndLogged) {
  // The payload is well-formed base64, so it is the deciphering that fails and not the decoding
  // before it.
  const std::string foreign = "dpapi:" + base64Encode(std::string(64, '\x5a'));
  test::writeText(path(), nlohmann::json{{"streamKey", foreign}}.dump());
  auto back = loadConfig(path(), cipher, log);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->streamKey, "");
  EXPECT_TRUE(
      log.contains("Clé Twitch illisible (chiffrée sur une autre machine ?) : à re-saisir."));
  // An unrelated change makes the save write new content, while the unreadable value still has to
  // be carried over.
  back->overlayLabel = "AUTRE";
  ASSERT_TRUE(saveConfig(*back, path(), cipher));
  EXPECT_EQ(nlohmann::json::parse(test::readText(path()))["streamKey"], foreign);
}

TEST_F(ConfigFiles, KeyFileRules) {
  GTEST_SKIP() << "Windows keeps no key file: DPAPI holds the user's key";
}
#else
TEST_F(ConfigFiles, KeyFromAnotherUserIsClearedAndLogged) {
  // Two key files play two users: what this one enciphers, the fixture's cipher cannot open.
  platform::KeyFileCipher other{dir / "other.key"};
  Config c = defaultConfig();
  c.streamKey = "live_secret";
  c.oauthRefreshToken = "refresh";
  ASSERT_TRUE(saveConfig(c, path(), other));
  const std::string onDisk = test::readText(path());
  auto back = loadConfig(path(), cipher, log);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->streamKey, "");
  EXPECT_EQ(back->oauthRefreshToken, "");
  EXPECT_TRUE(
      log.contains("Clé Twitch illisible (chiffrée sur une autre machine ?) : à re-saisir."));
  EXPECT_TRUE(log.contains("Secrets illisibles conservés tels quels dans config.json"));
  // Saved again (start-up does it at once), the stored forms are untouched,
  // and the other key still opens them.
  back->overlayLabel = "AUTRE";
  ASSERT_TRUE(saveConfig(*back, path(), cipher));
  // Only the two secrets are compared, because overlayLabel has changed and the whole texts
  // differ.
  auto a = nlohmann::json::parse(onDisk), b = nlohmann::json::parse(test::readText(path()));
  EXPECT_EQ(b["streamKey"], a["streamKey"]);
  EXPECT_EQ(b["oauthRefreshToken"], a["oauthRefreshToken"]);
  auto withOther = loadConfig(path(), other, log);
  ASSERT_TRUE(withOther);
  EXPECT_EQ(withOther->streamKey, "live_secret");
  EXPECT_EQ(withOther->oauthRefreshToken, "refresh");
  EXPECT_EQ(withOther->overlayLabel, "AUTRE");
}

// The per-user key file missing, empty or damaged must never cost the
// stored secrets, and a save that cannot encipher is a failure.
TEST_F(ConfigFiles, UnreadableKeyFileNeverDestroysSecrets) {
  Config c = defaultConfig();
  c.streamKey = "live_secret";
  c.oauthRefreshToken = "refresh";
  ASSERT_TRUE(saveConfig(c, path(), cipher));
  const std::string onDisk = test::readText(path());
  const auto keyFile = cipher.keyFile();
  // Kept so that each round can put the right key back at its end; the next round then breaks a
  // good key again.
  const std::string key = test::readText(keyFile);

  struct Case {
    const char* what;
    std::function<void()> breakKey;
  };
  for (auto& k : {Case{"missing", [&] { std::filesystem::remove(keyFile); }},
                  Case{"empty", [&] { test::writeText(keyFile, ""); }},
                  Case{"damaged", [&] { test::writeText(keyFile, "short"); }}}) {
    SCOPED_TRACE(k.what);
    // Each round starts from the same settings, even if an earlier one failed and left others
    // behind.
    test::writeText(path(), onDisk);
    k.breakKey();
    // A fresh object has to face the broken key file, whereas the fixture's cipher may still hold
    // the key from the save above.
    platform::KeyFileCipher broken(keyFile);
    auto loaded = loadConfig(path(), broken, log);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->streamKey, "");
    // A filled keptStreamKey means that the file holds a form this cipher could not open. A new
    // key made now would not open it either, so none may be made; the check below that a missing
    // key file stays missing rests on this call.
    if (!loaded->keptStreamKey.empty()) broken.allowNewKey(false);  // as start-up does
    ASSERT_TRUE(saveConfig(*loaded, path(), broken));
    // Byte for byte the same: the fields read as empty, but the kept forms are written in their
    // place, which needs no key.
    EXPECT_EQ(test::readText(path()), onDisk);
    // A new stream key cannot be enciphered: the save fails, the file stays.
    Config typed = *loaded;
    typed.streamKey = "live_new";
    auto st = saveConfig(typed, path(), broken);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("protection de streamKey"), std::string::npos);
    EXPECT_EQ(test::readText(path()), onDisk);
    // The damaged or empty key file was not replaced either.
    if (std::string(k.what) != "missing")
      EXPECT_NE(test::readText(keyFile).size(), 32u);
    else
      EXPECT_FALSE(std::filesystem::exists(keyFile));
    // The key back in place: everything reads again.
    test::writeText(keyFile, key);
    // A key file that was removed is created again with whatever mode the umask gives. Owner-only
    // rights are set so that this round does not also involve the narrowing tested below.
    std::filesystem::permissions(
        keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto again = loadConfig(path(), cipher, log);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->streamKey, "live_secret");
    EXPECT_EQ(again->oauthRefreshToken, "refresh");
  }
}

TEST_F(ConfigFiles, KeyFileReadableByOthersIsNarrowed) {
  Config c = defaultConfig();
  c.streamKey = "live_secret";
  ASSERT_TRUE(saveConfig(c, path(), cipher));
  // The option add keeps the owner's bits. Without it the given bits would replace the mode, and
  // the owner could no longer read the key.
  std::filesystem::permissions(
      cipher.keyFile(), std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::add);
  // The cipher gets a logger of its own, apart from the one given to loadConfig, so the warning
  // checked below must come from the cipher.
  auto log2 = std::make_shared<MemoryLogger>();
  platform::KeyFileCipher again(cipher.keyFile(), log2);
  auto back = loadConfig(path(), again, log);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->streamKey, "live_secret");
  auto perms = std::filesystem::status(cipher.keyFile()).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  EXPECT_TRUE(log2->contains("Clé de chiffrement lisible par d'autres utilisateurs"));
}

// config.json holds the ingest key in the clear: no other user may read it,
// even when the file was made readable before.
TEST_F(ConfigFiles, OnlyTheUserReadsTheSettingsFile) {
  test::writeText(path(), "{}");
  // The file exists with 0644 before the save, so picking a mode for new files only is not enough.
  // Of 0644, the group and others bits are 0044, and the check below wants them at 0.
  std::filesystem::permissions(path(), std::filesystem::perms(0644));
  Config c = defaultConfig();
  c.ingestKey = "brivo_AbCdEfGhIjKlMnOpQrStUvWx";
  ASSERT_TRUE(saveConfig(c, path(), cipher));
  auto perms = std::filesystem::status(path()).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  EXPECT_EQ(loadConfig(path(), cipher, log)->ingestKey, c.ingestKey);
}

#endif  // _WIN32

TEST_F(ConfigFiles, EmptyAddressesAreTheDefaults) {
  test::writeText(path(), R"({"listenAddr": "", "twitchAddr": "", "twitchApp": "",
                              "streamKey": "live_1"})");
  auto c = loadConfig(path(), cipher, log);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->listenAddr, ":1935");
  EXPECT_EQ(c->twitchAddr, "rtmps://live.twitch.tv:443");
  EXPECT_EQ(c->twitchApp, "app");
  // Addresses that are given must stay as they are, which shows that the defaults replace empty
  // values and nothing else.
  test::writeText(path(), R"({"listenAddr": ":1936", "twitchAddr": "rtmp://127.0.0.1:1940"})");
  c = loadConfig(path(), cipher, log);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->listenAddr, ":1936");
  EXPECT_EQ(c->twitchAddr, "rtmp://127.0.0.1:1940");
}

TEST_F(ConfigFiles, HighlightKeysGivenAsZeroStayZero) {
  // Presence decides, not value: absent keys give 2 and 90, but a 0 in the file is a real
  // position. Filling in wherever the field is 0 would move the card.
  test::writeText(path(), R"({"hlCounterX": 0, "hlCounterY": 0})");
  auto c = loadConfig(path(), cipher, log);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hlCounterX, 0);
  EXPECT_EQ(c->hlCounterY, 0);
  EXPECT_EQ(c->hlCardSize, 40);
}

TEST_F(ConfigFiles, BadFilesGiveErrors) {
  // The third body is valid JSON, but its top level is an array and not an object, so parsing
  // alone is not enough to accept a file.
  for (std::string body : {"", "{not json", "[1,2]"}) {
    test::writeText(path(), body);
    EXPECT_FALSE(loadConfig(path(), cipher, log)) << body;
  }
  // An absent file is an error as well, not a silent set of defaults; the caller has to decide
  // what to do then.
  EXPECT_FALSE(loadConfig(dir / "absent.json", cipher, log));
}

TEST_F(ConfigFiles, UnknownGameBecomesCs2) {
  test::writeText(path(), R"({"game": "fortnite"})");
  auto c = loadConfig(path(), cipher, log);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->game, "cs2");
  // A known name is kept, so the result above comes from the name being unknown and not from a
  // fixed value.
  test::writeText(path(), R"({"game": "valorant"})");
  EXPECT_EQ(loadConfig(path(), cipher, log)->game, "valorant");
}

TEST(GameCaps, TableAndFallback) {
  EXPECT_EQ(gameCaps("valorant").eloSource, "rankapi");
  EXPECT_FALSE(gameCaps("valorant").hud);
  // An unknown name still gives an entry, so a caller can read its fields without checking first.
  EXPECT_EQ(gameCaps("nope").label, "Counter-Strike 2");
  EXPECT_TRUE(gameCaps("cs2").console);
}

}  // namespace
}  // namespace brivo

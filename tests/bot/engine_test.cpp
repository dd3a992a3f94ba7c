// Bot settings (bot.json: defaults, normalisation, file form), alert building
// (sounds, tiers, cards), the alert queue, chat events, the follow rounds and
// the names uploads are stored under.
#include "bot/engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/files.h"
#include "support/testsupport.h"

namespace brivo::bot {
namespace {

using nlohmann::json;

BotEngine makeEngine(const std::filesystem::path& dir) {
  BotDeps d;
  d.dataDir = dir;
  d.hasAccount = [] { return true; };
  return BotEngine(std::move(d));
}

TEST(BotSettings, FileWithOneKeyKeepsEveryOtherDefault) {
  test::TempDir dir;
  test::writeText(dir / "bot.json", R"({"soundsEnabled": true})");
  BotConfig c = loadBotConfig(dir / "bot.json");
  BotConfig want = defaultBotConfig();
  want.soundsEnabled = true;
  EXPECT_EQ(c, want);
  EXPECT_EQ(c.timeoutSec, 600);
  EXPECT_TRUE(c.exemptVips);
  EXPECT_EQ(c.visualRaidText, "{user} débarque avec {count} viewers !");
}

TEST(BotSettings, MissingInvalidAndWronglyTypedFiles) {
  test::TempDir dir;
  EXPECT_EQ(loadBotConfig(dir / "bot.json"), defaultBotConfig());
  test::writeText(dir / "bot.json", "{not json");
  EXPECT_EQ(loadBotConfig(dir / "bot.json"), defaultBotConfig());
  // A value of the wrong type leaves that field alone; the others apply.
  test::writeText(dir / "bot.json",
                  R"({"timeoutSec": "long", "modEnabled": true, "giftTiers": 3,
                      "commands": [{"trigger": "!discord", "response": "d.gg/x"}]})");
  BotConfig c = loadBotConfig(dir / "bot.json");
  EXPECT_EQ(c.timeoutSec, 600);
  EXPECT_TRUE(c.modEnabled);
  EXPECT_TRUE(c.giftTiers.empty());
  ASSERT_EQ(c.commands.size(), 1u);
  EXPECT_EQ(c.commands[0].response, "d.gg/x");
}

TEST(BotSettings, VolumesAreNormalisedOnLoad) {
  test::TempDir dir;
  test::writeText(dir / "bot.json", R"({"raidSoundVol": 0, "subSoundVol": 55,
      "followSoundVol": 101, "soundVolume": 250,
      "giftTiers": [{"min": 1, "file": "a.mp3", "volume": 250},
                    {"min": 5, "file": "b.mp3", "volume": 40}],
      "bitsTiers": [{"min": 100, "file": "c.mp3", "volume": -3}]})");
  BotConfig c = loadBotConfig(dir / "bot.json");
  EXPECT_EQ(c.raidSoundVol, 100);
  EXPECT_EQ(c.subSoundVol, 55);
  EXPECT_EQ(c.followSoundVol, 100);
  EXPECT_EQ(c.soundVolume, 250);  // the master volume is not clamped
  EXPECT_EQ(c.giftTiers[0].volume, 100);
  EXPECT_EQ(c.giftTiers[1].volume, 40);
  EXPECT_EQ(c.bitsTiers[0].volume, 100);
}

TEST(BotSettings, FileFormAndRoundTrip) {
  test::TempDir dir;
  BotConfig c = defaultBotConfig();
  ASSERT_TRUE(saveBotConfig(dir / "bot.json", c));
  const std::string text = test::readText(dir / "bot.json");
  // Table order, two-space indent, never-filled lists as null.
  EXPECT_EQ(text.substr(0, 53), "{\n  \"commandsEnabled\": false,\n  \"commands\": null,\n  \"");
  EXPECT_LT(text.find("\"timerGapLines\""), text.find("\"modEnabled\""));
  EXPECT_LT(text.find("\"visualBitsImage\""), text.find("\"visualSubMode\""));
  EXPECT_NE(text.find("\"giftTiers\": null"), std::string::npos);
  EXPECT_NE(text.find("Merci pour ton sub {user} ! 💜"), std::string::npos);
  EXPECT_EQ(json::parse(text).size(), 55u);
  EXPECT_EQ(json::parse(text)["dumpCommand"], false);  // !dump is off until asked for

  c.commands = {{"!discord", "discord.gg/x", true}};
  c.timers = {{"Suivez-moi", 10, 20}};
  c.bitsTiers = {{100, "cheer.ogg", 70}};
  c.visualBitsMode = "image";
  c.dumpCommand = true;
  ASSERT_TRUE(saveBotConfig(dir / "bot.json", c));
  EXPECT_EQ(loadBotConfig(dir / "bot.json"), c);
}

TEST(BotSettings, StrictDecodeRefusesWrongTypesAndKeepsWhatIsAbsent) {
  BotConfig c = defaultBotConfig();
  c.bannedWords = "a,b";
  BotConfig next = c;
  ASSERT_TRUE(
      decodeBotConfig(json::parse(R"({"modEnabled": true, "commands": null})"), next, true));
  EXPECT_TRUE(next.modEnabled);
  EXPECT_EQ(next.bannedWords, "a,b");
  BotConfig before = next;
  EXPECT_FALSE(
      decodeBotConfig(json::parse(R"({"modEnabled": false, "timeoutSec": "x"})"), next, true));
  EXPECT_EQ(next, before);
  EXPECT_FALSE(decodeBotConfig(json::parse(R"({"giftTiers": [{"min": "1"}]})"), next, true));
  EXPECT_FALSE(decodeBotConfig(json::parse("[1]"), next, true));
}

// The 24/7 part is the service's own record inside the settings: taken and
// put back whole, the local fields untouched, under bot.json's own keys.
TEST(BotSettings, ServerPartIsTheServiceRecordInside) {
  BotConfig c = defaultBotConfig();
  c.commands = {{"!a", "A", false}};
  c.soundVolume = 33;
  c.timerGapLines = 9;
  const companion::ServerBotConfig sub = toServerPart(c);
  EXPECT_EQ(sub.timeoutSec, 600);
  EXPECT_TRUE(sub.exemptVips);
  ASSERT_EQ(sub.commands.size(), 1u);
  EXPECT_EQ(json(companion::serverBotFields().toJson(sub))["commands"][0]["trigger"], "!a");

  // Commands that travelled as null empty the local list.
  auto incoming = companion::serverBotConfigFromJson(
      json::parse(R"({"commands": null, "timeoutSec": 5, "soundVolume": 1})"));
  ASSERT_TRUE(incoming);
  applyServerPart(c, *incoming);
  EXPECT_TRUE(c.commands.empty());
  EXPECT_EQ(c.timeoutSec, 5);
  EXPECT_FALSE(c.exemptVips);
  EXPECT_EQ(c.soundVolume, 33);
  EXPECT_EQ(c.timerGapLines, 9);

  const auto serverKeys = companion::serverBotFields().keys();
  std::vector<std::string> shared;
  for (const auto& k : botFields().keys())
    if (std::find(serverKeys.begin(), serverKeys.end(), k) != serverKeys.end()) shared.push_back(k);
  EXPECT_EQ(shared, serverKeys);
  EXPECT_EQ(serverKeys.size(), 23u);
}

TEST(BotSettings, FailedWriteIsReportedAndChangesNothing) {
  test::TempDir dir;
  BotDeps d;
  d.dataDir = dir / "missing-folder";  // bot.json cannot be written there
  BotEngine e(std::move(d));
  e.load();
  BotConfig c = e.config();
  c.soundsEnabled = true;
  auto r = e.setConfig(c);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_FALSE(e.config().soundsEnabled);
}

TEST(ChatNeed, ChatStartsWhenAlertsNeedItAndAnAccountIsSignedIn) {
  test::TempDir dir;
  auto log = std::make_shared<MemoryLogger>();
  int starts = 0;
  bool account = false, subgoal = false;
  BotDeps d;
  d.dataDir = dir.path();
  d.log = log;
  d.startChat = [&]() -> Status {
    ++starts;
    return Error("dial : connexion refusée");
  };
  d.hasAccount = [&] { return account; };
  d.subgoalEnabled = [&] { return subgoal; };
  BotEngine e(std::move(d));
  e.load();
  BotConfig c = e.config();
  c.followSound = "f.mp3";  // no switch: still not active
  ASSERT_TRUE(e.setConfig(c));
  EXPECT_FALSE(e.active());
  subgoal = true;
  EXPECT_TRUE(e.active());
  subgoal = false;
  c.visualsEnabled = true;
  ASSERT_TRUE(e.setConfig(c));  // active, but nobody signed in
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(e.chatAsked());
  account = true;
  ASSERT_TRUE(e.setConfig(c));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(e.chatAsked());
  EXPECT_TRUE(log->contains("Bot : chat indisponible : dial : connexion refusée"));
}

// The sound, volume and card of one alert, by kind, settings and count.
struct AlertCase {
  const char* name;
  std::function<void(BotConfig&)> settings;
  std::string kind;
  int count;
  bool queued;
  std::string sound;
  int volume;
  std::string text;
  std::string image;
  std::string mode;
};

TEST(Alerts, SoundsVolumesTiersAndCards) {
  auto sounds = [](BotConfig& c) {
    c.soundsEnabled = true;
    c.soundVolume = 80;
    c.subSound = "sub.mp3";
    c.subSoundVol = 50;
    c.followSound = "follow.mp3";
    c.raidSound = "raid.ogg";
    c.raidSoundVol = 30;
    c.giftTiers = {{1, "a.mp3", 90}, {5, "b.mp3", 60}, {5, "c.mp3", 10}, {50, "", 100}};
    c.bitsTiers = {{-5, "neg.mp3", 100}, {100, "cheer.wav", 0}};
  };
  auto visuals = [](BotConfig& c) {
    c.visualsEnabled = true;
    c.visualRaidText = "{user} arrive avec {viewers} ({count}) !";
  };
  std::vector<AlertCase> cases = {
      {"sub at 50% of 80", sounds, "sub", 1, true, "sub.mp3", 40, "", "", ""},
      {"sub line volume 0 counts as 100",
       [&](BotConfig& c) {
         sounds(c);
         c.subSoundVol = 0;
       },
       "sub", 1, true, "sub.mp3", 80, "", "", ""},
      {"raid", sounds, "raid", 42, true, "raid.ogg", 24, "", "", ""},
      {"gift 7: highest min, first of equals", sounds, "gift", 7, true, "b.mp3", 48, "", "", ""},
      {"gift 3", sounds, "gift", 3, true, "a.mp3", 72, "", "", ""},
      {"gift 0 matches no tier", sounds, "gift", 0, false, "", 0, "", "", ""},
      {"tier without a file is never chosen", sounds, "gift", 60, true, "b.mp3", 48, "", "", ""},
      {"negative min never chosen", sounds, "bits", 50, false, "", 0, "", "", ""},
      {"bits tier volume 0 counts as 100", sounds, "bits", 100, true, "cheer.wav", 80, "", "", ""},
      {"unknown kind has nothing", sounds, "host", 1, false, "", 0, "", "", ""},
      {"sounds on, no sound for the kind, visuals off",
       [](BotConfig& c) { c.soundsEnabled = true; }, "sub", 1, false, "", 0, "", "", ""},
      {"sounds off: card only, volume 100 x 80", visuals, "raid", 42, true, "", 80,
       "Viewer arrive avec 42 (42) !", "", ""},
      {"image mode without image falls back to the banner",
       [&](BotConfig& c) {
         visuals(c);
         c.visualSubMode = "image";
       },
       "sub", 1, true, "", 80, "Viewer vient de s'abonner !", "", ""},
      {"image mode with an image has no text",
       [&](BotConfig& c) {
         visuals(c);
         c.visualGiftMode = "image";
         c.visualGiftImage = "gift.png";
       },
       "gift", 5, true, "", 80, "", "gift.png", "image"},
      {"banner with an image",
       [&](BotConfig& c) {
         visuals(c);
         c.visualBitsImage = "gem.webp";
       },
       "bits", 100, true, "", 80, "Viewer envoie 100 bits !", "gem.webp", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    BotConfig c = defaultBotConfig();
    k.settings(c);
    auto a = buildAlert(c, k.kind, "Viewer", k.count);
    ASSERT_EQ(a.has_value(), k.queued);
    if (!a) continue;
    EXPECT_EQ(a->kind, k.kind);
    EXPECT_EQ(a->user, "Viewer");
    EXPECT_EQ(a->count, k.count);
    EXPECT_EQ(a->sound, k.sound);
    EXPECT_EQ(a->volume, k.volume);
    EXPECT_EQ(a->text, k.text);
    EXPECT_EQ(a->image, k.image);
    EXPECT_EQ(a->mode, k.mode);
    EXPECT_EQ(a->style, "slide");
    EXPECT_EQ(a->color, "#9146FF");
    EXPECT_EQ(a->dur, 5);
  }
}

TEST(Alerts, DurationIsBounded) {
  BotConfig c = defaultBotConfig();
  c.visualsEnabled = true;
  for (auto [set, want] : std::vector<std::pair<int, int>>{{0, 0}, {7, 7}, {86400, 60}, {-4, 0}}) {
    c.visualDuration = set;
    EXPECT_EQ(buildAlert(c, "sub", "x", 1)->dur, want) << set;
  }
}

TEST(AlertQueue, KeepsTheFiftyNewestWithIdsFromOne) {
  test::TempDir dir;
  BotEngine e = makeEngine(dir.path());
  e.load();
  BotConfig c = e.config();
  c.visualsEnabled = true;
  ASSERT_TRUE(e.setConfig(c));
  EXPECT_FALSE(e.pushAlert("host", "x", 1));  // nothing to show: no id used
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(e.pushAlert("sub", "u" + std::to_string(i), 1));
  auto all = e.alertsSince(0);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().id, 2);
  EXPECT_EQ(all.front().user, "u2");
  EXPECT_EQ(all.back().id, 51);
  auto tail = e.alertsSince(49);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].id, 50);
  EXPECT_TRUE(e.alertsSince(51).empty());
}

TEST(ChatHandlers, EventsAndBitsBecomeAlerts) {
  test::TempDir dir;
  BotEngine e = makeEngine(dir.path());
  e.load();
  BotConfig c = e.config();
  c.visualsEnabled = true;
  ASSERT_TRUE(e.setConfig(c));

  auto event = [](std::string kind, std::string display, int months, int viewers, int count) {
    twitch::ChatEvent ev;
    ev.kind = std::move(kind);
    ev.display = std::move(display);
    ev.months = months;
    ev.viewers = viewers;
    ev.count = count;
    return ev;
  };
  e.onEvent(event("resub", "Ronni", 6, 0, 0));
  e.onEvent(event("sub", "Ana", 0, 0, 0));
  e.onEvent(event("subgift", "Bo", 0, 0, 5));
  e.onEvent(event("raid", "Cy", 0, 42, 0));
  e.onEvent(event("ritual", "Dee", 0, 0, 0));
  twitch::ChatMsg plain;
  plain.display = "Eve";
  plain.text = "salut";
  e.onMessage(plain);
  twitch::ChatMsg cheer = plain;
  cheer.bits = 100;
  e.onMessage(cheer);

  std::vector<std::tuple<std::string, std::string, int>> got;
  for (const auto& a : e.alertsSince(0)) got.emplace_back(a.kind, a.user, a.count);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, int>>{{"sub", "Ronni", 1},
                                                                         {"sub", "Ana", 1},
                                                                         {"gift", "Bo", 5},
                                                                         {"raid", "Cy", 42},
                                                                         {"bits", "Eve", 100}}));
}

std::vector<twitch::Follower> followers(int n, int firstMinute) {
  // Newest first, as Twitch lists them.
  std::vector<twitch::Follower> out;
  for (int i = n - 1; i >= 0; --i) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-05-01T12:%02d:00Z", firstMinute + i);
    out.push_back({"f" + std::to_string(firstMinute + i), at});
  }
  return out;
}

TEST(FollowRounds, FirstAnswerMarksThenAtMostFivePerRound) {
  test::TempDir dir;
  BotEngine e = makeEngine(dir.path());
  e.load();
  BotConfig c = e.config();
  int calls = 0;
  std::vector<twitch::Follower> answer = followers(3, 0);
  auto fetch = [&]() -> Result<std::vector<twitch::Follower>> {
    ++calls;
    return answer;
  };
  // Sounds on without a follow sound, visuals off: no request at all.
  c.soundsEnabled = true;
  ASSERT_TRUE(e.setConfig(c));
  EXPECT_EQ(e.followRound(fetch), 0);
  EXPECT_EQ(calls, 0);

  c.visualsEnabled = true;
  ASSERT_TRUE(e.setConfig(c));
  EXPECT_EQ(e.followRound(fetch), 0);  // the followers from before never alert
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(e.alertsSince(0).empty());

  // Seven new followers: the five newest alert, the other two never do.
  auto seven = followers(7, 3);
  auto old = followers(3, 0);
  answer = seven;
  answer.insert(answer.end(), old.begin(), old.end());
  EXPECT_EQ(e.followRound(fetch), 5);
  std::vector<std::string> users;
  for (const auto& a : e.alertsSince(0)) users.push_back(a.user);
  EXPECT_EQ(users, (std::vector<std::string>{"f9", "f8", "f7", "f6", "f5"}));
  EXPECT_EQ(e.followRound(fetch), 0);

  // An error skips the round; the mark stays.
  EXPECT_EQ(e.followRound([]() -> Result<std::vector<twitch::Follower>> {
    return Error("Twitch API HTTP 500");
  }),
            0);
  answer = followers(11, 0);  // f10 is new
  EXPECT_EQ(e.followRound(fetch), 1);
  EXPECT_EQ(e.alertsSince(0).back().user, "f10");
}

TEST(FollowRounds, NoFollowerYetThenTheFirstOneAlerts) {
  test::TempDir dir;
  BotEngine e = makeEngine(dir.path());
  e.load();
  BotConfig c = e.config();
  c.soundsEnabled = true;
  c.followSound = "f.mp3";
  ASSERT_TRUE(e.setConfig(c));
  std::vector<twitch::Follower> answer;
  auto fetch = [&]() -> Result<std::vector<twitch::Follower>> { return answer; };
  EXPECT_EQ(e.followRound(fetch), 0);
  // A date far in the past (a skewed clock on Twitch's or our side) is
  // still newer than "no follower yet".
  answer = {{"first", "1999-01-01T00:00:00Z"}};
  EXPECT_EQ(e.followRound(fetch), 1);
}

TEST(FollowRounds, Rfc3339Forms) {
  using namespace std::chrono;
  auto at = [](const char* s) { return parseRfc3339(s); };
  auto base = sys_days(year(2024) / 5 / 1) + hours(12);
  EXPECT_EQ(at("2024-05-01T12:00:00Z"), base);
  EXPECT_EQ(at("2024-05-01T14:00:00+02:00"), base);
  EXPECT_EQ(at("2024-05-01T11:30:00-00:30"), base);
  EXPECT_EQ(at("2024-05-01T12:00:00.25Z"), base + milliseconds(250));
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01 12:00:00Z", "2024-02-30T12:00:00Z", "2024-05-01T12:00:00",
        "2024-05-01T12:00:00.Z", "2024-05-01T25:00:00Z", "2024-05-01T12:00:00Zjunk"})
    EXPECT_FALSE(at(bad).has_value()) << bad;
}

}  // namespace
}  // namespace brivo::bot

// The chat command !dump: Twitch's own lines (tags and prefix as captured,
// the text replaced by the command), parsed by the real parser, through the
// engine to the dump the console and the hot key make.
#include <gtest/gtest.h>

#include "bot/engine.h"
#include "common/status_values.h"
#include "support/testsupport.h"
#include "twitch/irc.h"

namespace brivo::bot {
namespace {
using namespace std::chrono_literals;

std::vector<std::string> fixtureLines(const char* file) {
  std::vector<std::string> out;
  for (auto& l : splitString(test::readText(test::fixturesDir() / "twitch-irc" / file), '\n'))
    if (!l.empty()) out.push_back(l);
  return out;
}

// A captured PRIVMSG with another chat text.
twitch::ChatMsg said(const std::string& line, const std::string& text) {
  auto cmd = line.find(" PRIVMSG #");
  auto colon = cmd == std::string::npos ? cmd : line.find(" :", cmd);
  EXPECT_NE(colon, std::string::npos) << line;
  auto m = twitch::parsePrivmsg(line.substr(0, colon + 2) + text);
  EXPECT_TRUE(m) << line;
  return m ? *m : twitch::ChatMsg{};
}

TEST(ChatDump, CommandTexts) {
  const std::pair<const char*, std::optional<std::optional<int>>> cases[] = {
      {"!dump", std::optional<int>()},
      {"  !dump  ", std::optional<int>()},
      {"!DUMP", std::optional<int>()},
      {"!Dump 5", 5},
      {"!dump\t12 ", 12},
      {"!dump 300", 300},
      {"!dump 0", std::nullopt},
      {"!dump -3", std::nullopt},
      {"!dump x", std::nullopt},
      {"!dump 5s", std::nullopt},
      {"!dump 5 s", std::nullopt},
      {"!dump 99999999999", std::nullopt},
      {"!dumpster", std::nullopt},
      {"!dump5", std::nullopt},
      {"dump 5", std::nullopt},
      {"lol !dump", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseDumpCommand(text), want) << text;
}

struct Bot {
  test::TempDir dir;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  StatusValues status;
  std::vector<std::int64_t> erased;  // what the delay buffer was asked to erase
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::unique_ptr<BotEngine> engine;

  explicit Bot(bool dumpCommand) {
    requestDelay(status, 30);
    status.dumpTargets.add([this](std::int64_t ms) {
      erased.push_back(ms);
      return ms;
    });
    BotDeps d;
    d.dataDir = dir.path();
    d.log = log;
    d.dump = [this](std::optional<int> s) { (void)dumpAndLog(status, s, *log); };
    d.now = [this] { return now; };
    engine = std::make_unique<BotEngine>(std::move(d));
    engine->load();
    BotConfig c = engine->config();
    c.dumpCommand = dumpCommand;
    EXPECT_TRUE(engine->setConfig(c));
  }
};

TEST(ChatDump, ModeratorsAndTheBroadcasterDumpViewersDoNot) {
  const auto mods = fixtureLines("mods.txt");
  const auto samples = fixtureLines("samples.txt");
  ASSERT_EQ(mods.size(), 4u);
  Bot b(true);
  EXPECT_TRUE(b.engine->active());  // chat is wanted for the command

  b.engine->onMessage(said(mods[0], "!dump 5"));  // moderator badge and mod=1
  ASSERT_EQ(b.erased, std::vector<std::int64_t>{5000});
  EXPECT_TRUE(b.log->contains("Bot : !dump 5 de randers."));
  EXPECT_TRUE(b.log->contains(">>> Effacement : 5 s retirées du différé."));
  EXPECT_EQ(b.status.dumpedTotalMs.load(), 5000);

  b.now += kChatDumpCooldown;
  b.engine->onMessage(said(mods[1], "!dump"));  // no number: the default 10 s
  EXPECT_EQ(b.erased, (std::vector<std::int64_t>{5000, 10000}));
  EXPECT_TRUE(b.log->contains("Bot : !dump de 테스트계정420."));

  b.now += kChatDumpCooldown;
  b.engine->onMessage(said(samples[1], "!dump 45"));  // the broadcaster (mod=0); beyond the delay
  EXPECT_EQ(b.erased, (std::vector<std::int64_t>{5000, 10000, 30000}));

  // Viewers, a subscriber, Twitch staff and a global moderator (mod=0 in
  // this channel): nothing, and nothing logged.
  b.now += kChatDumpCooldown;
  const size_t lines = b.log->lines().size();
  for (const auto& line : {mods[2], mods[3], samples[2], samples[5]})
    b.engine->onMessage(said(line, "!dump"));
  EXPECT_EQ(b.erased.size(), 3u);
  EXPECT_EQ(b.log->lines().size(), lines);

  // At delay 0 nothing is held: refused and logged, the buffer never asked.
  requestDelay(b.status, 0);
  b.engine->onMessage(said(mods[0], "!dump"));
  EXPECT_EQ(b.erased.size(), 3u);
  EXPECT_TRUE(b.log->contains("Effacement impossible : rien à effacer : pas de différé"));
}

TEST(ChatDump, OffUntilAskedForAndOneDumpPerCooldown) {
  const auto mods = fixtureLines("mods.txt");
  {
    Bot off(false);
    EXPECT_FALSE(off.engine->active());
    off.engine->onMessage(said(mods[0], "!dump"));
    EXPECT_TRUE(off.erased.empty());
  }
  Bot b(true);
  // A flood: two moderators and the same one again and again.
  for (int i = 0; i < 50; ++i) {
    b.engine->onMessage(said(mods[i % 2], "!dump 5"));
    b.now += 100ms;
  }
  EXPECT_EQ(b.erased, std::vector<std::int64_t>{5000});
  EXPECT_EQ(b.log->count("ignoré : un effacement a eu lieu il y a moins de 10 s."), 1u);
  // Once the cooldown is over (5 s of flood already passed): taken again.
  b.now += kChatDumpCooldown - 5s - 100ms;
  b.engine->onMessage(said(mods[1], "!dump 5"));
  EXPECT_EQ(b.erased.size(), 1u);
  b.now += 100ms;
  b.engine->onMessage(said(mods[1], "!dump 5"));
  EXPECT_EQ(b.erased, (std::vector<std::int64_t>{5000, 5000}));
  EXPECT_EQ(b.status.dumpedTotalMs.load(), 10000);
}

}  // namespace
}  // namespace brivo::bot

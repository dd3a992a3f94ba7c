#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testsupport.h"
#include "twitch/irc.h"

namespace brivo::twitch {
namespace {

std::vector<std::string> sampleLines(const char* file = "samples.txt") {
  std::string text = test::readText(test::fixturesDir() / "twitch-irc" / file);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

ChatEvent ev(std::string kind, std::string display, int months, int viewers, int count,
             std::string plan = "", std::string text = "", bool anonymous = false) {
  return ChatEvent{std::move(kind), std::move(display), months,          viewers,
                   count,           std::move(plan),    std::move(text), anonymous};
}

TEST(IrcSamples, ChatLinesFromTwitchDocs) {
  auto lines = sampleLines();
  // The tests index up to lines[9], so a fixture of another size must stop the test here, before
  // an access out of range.
  ASSERT_EQ(lines.size(), 10u);

  // Untagged: never a message, even though it is a PRIVMSG.
  EXPECT_FALSE(parsePrivmsg(lines[0]));

  auto m = parsePrivmsg(lines[1]);
  ASSERT_TRUE(m);
  // Comparing the whole struct also checks the fields left at their defaults, so a stray mod or
  // sub flag would fail here.
  ChatMsg want;
  want.id = "eb24e920-8065-492a-8aea-266a00fc5126";
  want.userID = "713936733";
  want.login = "abc";
  want.display = "abc";
  want.broadcaster = true;  // badge; mod=0, subscriber=0 left alone
  want.text = "HeyGuys";
  EXPECT_EQ(*m, want);

  m = parsePrivmsg(lines[2]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->login, "ronni");
  EXPECT_EQ(m->display, "ronni");
  EXPECT_EQ(m->userID, "12345678");
  EXPECT_EQ(m->bits, 100);
  EXPECT_EQ(m->text, "cheer100");
  EXPECT_FALSE(m->broadcaster || m->mod || m->sub || m->vip);
  EXPECT_EQ(m->subMonths, 0);

  m = parsePrivmsg(lines[5]);
  ASSERT_TRUE(m);
  // The login comes from the sender prefix in lower case, while the display name keeps the
  // capitals of its tag.
  EXPECT_EQ(m->login, "twitch_username");
  EXPECT_EQ(m->display, "TWITCH_UserNaME");
  // A chat line without an id tag is still accepted; only the field stays empty.
  EXPECT_EQ(m->id, "");
  EXPECT_EQ(m->userID, "1337");
  EXPECT_EQ(m->text, "Kappa Keepo Kappa");
  EXPECT_EQ(m->bits, 0);

  m = parsePrivmsg(lines[6]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bits, 100);
  EXPECT_EQ(m->id, "b34ccfc7-4977-403a-8a94-33c6bac34fb8");

  // Notices and PING are not chat lines.
  for (int i : {3, 4, 7, 8, 9}) EXPECT_FALSE(parsePrivmsg(lines[i])) << "line " << i + 1;
}

TEST(IrcSamples, EventsFromTwitchDocs) {
  auto lines = sampleLines();
  ASSERT_EQ(lines.size(), 10u);

  auto e = parseUsernotice(lines[3]);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ev("resub", "ronni", 6, 0, 0, "Prime", "Great stream -- keep it up!")));

  e = parseUsernotice(lines[4]);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ev("subgift", "TWW2", 0, 0, 1, "1000")));

  // The 2016 form only has msg-param-months: the cumulative count is unknown.
  e = parseUsernotice(lines[7]);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ev("resub", "TWITCH_UserName", 0, 0, 0, "", "Great stream -- keep it up!")));
  e = parseUsernotice(lines[8]);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ev("resub", "TWITCH_UserName", 0, 0, 0)));

  for (int i : {0, 1, 2, 5, 6, 9}) EXPECT_FALSE(parseUsernotice(lines[i])) << "line " << i + 1;
}

TEST(IrcTags, SplitWithoutDecoding) {
  // Of the six entries four survive. "flag" and "d" have no equals sign and are dropped, while
  // "b=" is kept with an empty value. Only the first equals sign splits, so c holds "x=y", and the
  // backslash escape stays as written.
  auto t = parseTags("a=1;b=;flag;c=x=y;display-name=Le\\sBoss;d");
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t["a"], "1");
  EXPECT_EQ(t["b"], "");
  EXPECT_EQ(t["c"], "x=y");
  EXPECT_EQ(t["display-name"], "Le\\sBoss");
  EXPECT_EQ(t.count("flag"), 0u);
  EXPECT_TRUE(parseTags("").empty());
}

// Starts with the space that ends the tags and finishes with the colon that opens the text, so a
// row is simply tags + kPrefix + text. With nothing appended the text is empty.
const char* kPrefix = " :viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #chan :";

// For a rejected row `want` is left empty, since the loop reads it only when `accepted` is true.
struct MsgCase {
  const char* name;
  std::string line;
  bool accepted;
  ChatMsg want;  // compared field by field when accepted
};

// Baseline for the rows below: the login is the nick in kPrefix, and every field not set here
// keeps its default.
ChatMsg msg(std::string display, std::string text) {
  ChatMsg m;
  m.login = "viewer";
  m.display = std::move(display);
  m.text = std::move(text);
  return m;
}

// Lets a row adjust the baseline inside one expression. The parameter is a plain function pointer,
// so the lambdas passed in cannot capture anything.
ChatMsg with(ChatMsg m, void (*f)(ChatMsg&)) {
  f(m);
  return m;
}

TEST(IrcPrivmsg, CraftedLines) {
  // The rows fix a few rules. A badge or the matching tag is enough on its own for mod, and the
  // tag counts only when it is exactly "1". A malformed number gives 0 without rejecting the line,
  // so bits=12abc yields 0 and not 12. Empty text does reject it.
  const std::vector<MsgCase> cases = {
      {"empty display name falls back to the login",
       std::string("@display-name=") + kPrefix + "salut", true, msg("viewer", "salut")},
      {"missing display name falls back to the login", std::string("@id=1") + kPrefix + "salut",
       true, with(msg("viewer", "salut"), [](ChatMsg& m) { m.id = "1"; })},
      {"moderator badge with mod=0",
       std::string("@badges=moderator/1;mod=0;display-name=V") + kPrefix + "x", true,
       with(msg("V", "x"), [](ChatMsg& m) { m.mod = true; })},
      {"mod=1 with no badge", std::string("@badges=;mod=1;display-name=V") + kPrefix + "x", true,
       with(msg("V", "x"), [](ChatMsg& m) { m.mod = true; })},
      {"mod other than 1", std::string("@badges=;mod=true;display-name=V") + kPrefix + "x", true,
       msg("V", "x")},
      {"subscriber badge with subscriber=0",
       std::string("@badges=subscriber/12;subscriber=0;display-name=V") + kPrefix + "x", true,
       with(msg("V", "x"), [](ChatMsg& m) { m.sub = true; })},
      {"vip and broadcaster badges, broadcaster not a moderator",
       std::string("@badges=broadcaster/1,vip/1;display-name=V") + kPrefix + "x", true,
       with(msg("V", "x"), [](ChatMsg& m) { m.vip = m.broadcaster = true; })},
      {"badge-info subscriber months",
       std::string("@badge-info=subscriber/27;display-name=V") + kPrefix + "x", true,
       with(msg("V", "x"), [](ChatMsg& m) { m.subMonths = 27; })},
      {"badge-info subscriber as second entry",
       std::string("@badge-info=predictions/blue-1,subscriber/3;display-name=V") + kPrefix + "x",
       true, with(msg("V", "x"), [](ChatMsg& m) { m.subMonths = 3; })},
      {"badge-info months not a number",
       std::string("@badge-info=subscriber/x;display-name=V") + kPrefix + "x", true, msg("V", "x")},
      {"bits not a number", std::string("@bits=12abc;display-name=V") + kPrefix + "x", true,
       msg("V", "x")},
      {"bits", std::string("@bits=250;display-name=V") + kPrefix + "cheer250 gg", true,
       with(msg("V", "cheer250 gg"), [](ChatMsg& m) { m.bits = 250; })},
      {"text keeps colons and spaces", std::string("@display-name=V") + kPrefix + "a :b  c", true,
       msg("V", "a :b  c")},
      {"escape in the display name kept", std::string("@display-name=Le\\sBoss\\:") + kPrefix + "x",
       true, msg("Le\\sBoss\\:", "x")},
      {"prefix without nick", "@display-name=V :!x@y PRIVMSG #chan :hello", true,
       with(ChatMsg{},
            [](ChatMsg& m) {
              m.display = "V";
              m.text = "hello";
            })},
      {"empty text", std::string("@display-name=V") + kPrefix, false, {}},
      {"no text part",
       "@display-name=V :viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #chan",
       false,
       {}},
      {"no @", std::string("display-name=V") + kPrefix + "x", false, {}},
      {"no space after tags", "@display-name=V;PRIVMSG", false, {}},
      {"other command", "@display-name=V :viewer!viewer@x JOIN #chan :x", false, {}},
  };
  for (const auto& c : cases) {
    auto got = parsePrivmsg(c.line);
    // Must come before the dereference below. A mismatch ends the whole test at that row, and the
    // row name tells which one it was.
    ASSERT_EQ(got.has_value(), c.accepted) << c.name;
    if (c.accepted) EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Builds a notice without a trailing message; a row that needs one appends " :gg" itself.
std::string notice(const std::string& tags) {
  return "@" + tags + " :tmi.twitch.tv USERNOTICE #chan";
}

// An empty `want` means the line must be rejected, so no separate flag is needed.
struct EventCase {
  const char* name;
  std::string line;
  std::optional<ChatEvent> want;
};

TEST(IrcUsernotice, CraftedLines) {
  const std::vector<EventCase> cases = {
      {"sub", notice("display-name=Ana;login=ana;msg-id=sub"), ev("sub", "Ana", 0, 0, 0)},
      {"empty display name uses login", notice("display-name=;login=ana;msg-id=sub"),
       ev("sub", "ana", 0, 0, 0)},
      {"resub with a message",
       notice("display-name=Ana;msg-id=resub;msg-param-cumulative-months=14") + " :gg : wp",
       ev("resub", "Ana", 14, 0, 0, "", "gg : wp")},
      {"resub months not a number",
       notice("display-name=Ana;msg-id=resub;msg-param-cumulative-months=x"),
       ev("resub", "Ana", 0, 0, 0)},
      {"single gift", notice("display-name=Bo;msg-id=subgift;msg-param-community-gift-id="),
       ev("subgift", "Bo", 0, 0, 1)},
      {"anonymous gift", notice("display-name=AnAnonymousGifter;msg-id=anonsubgift"),
       ev("subgift", "", 0, 0, 1, "", "", true)},
      {"mass gift with a negative count",
       notice("display-name=Bo;msg-id=submysterygift;msg-param-mass-gift-count=-4"),
       ev("subgift", "Bo", 0, 0, 1)},
      {"anonymous mass gift of a community gift keeps its count",
       notice(
           "msg-id=anonsubmysterygift;msg-param-community-gift-id=9;msg-param-mass-gift-count=3"),
       ev("subgift", "", 0, 0, 3, "", "", true)},
      {"gift that belongs to a mass gift",
       notice("display-name=Bo;msg-id=subgift;msg-param-community-gift-id=123"), std::nullopt},
      {"anonymous gift of a mass gift",
       notice("display-name=X;msg-id=anonsubgift;msg-param-community-gift-id=9"), std::nullopt},
      {"mass gift without count", notice("display-name=Bo;msg-id=submysterygift"),
       ev("subgift", "Bo", 0, 0, 1)},
      {"mass gift with count 0",
       notice("display-name=Bo;msg-id=submysterygift;msg-param-mass-gift-count=0"),
       ev("subgift", "Bo", 0, 0, 1)},
      {"mass gift count not a number",
       notice("display-name=Bo;msg-id=submysterygift;msg-param-mass-gift-count=5x"),
       ev("subgift", "Bo", 0, 0, 1)},
      {"raid",
       notice("display-name=Ra;msg-id=raid;msg-param-displayName=TestChannel;msg-param-viewerCount="
              "15"),
       ev("raid", "TestChannel", 0, 15, 0)},
      {"raid viewers not a number",
       notice("display-name=Ra;msg-id=raid;msg-param-displayName=TestChannel;msg-param-viewerCount="
              "beaucoup"),
       ev("raid", "TestChannel", 0, 0, 0)},
      {"raid without raider display name",
       notice("display-name=Ra;msg-id=raid;msg-param-viewerCount=3"), ev("raid", "Ra", 0, 3, 0)},
      {"escape kept in display name", notice("display-name=Le\\sBoss;msg-id=sub"),
       ev("sub", "Le\\sBoss", 0, 0, 0)},
      {"unknown msg-id", notice("display-name=Ana;msg-id=ritual"), std::nullopt},
      {"no msg-id", notice("display-name=Ana"), std::nullopt},
      {"no @", "display-name=Ana;msg-id=sub :tmi.twitch.tv USERNOTICE #chan", std::nullopt},
      {"USERNOTICE not a separate word", "@msg-id=sub :tmi.twitch.tv XUSERNOTICE #chan",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseUsernotice(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (c.want) EXPECT_EQ(*got, *c.want) << c.name;
    EXPECT_FALSE(parsePrivmsg(c.line)) << c.name;
  }
}

TEST(IrcUsernotice, MassGiftCountedOnce) {
  std::vector<std::string> lines = {
      notice("display-name=Bo;login=bo;msg-id=submysterygift;msg-param-mass-gift-count=5;"
             "msg-param-origin-id=abc"),
  };
  for (int i = 0; i < 5; ++i)
    lines.push_back(
        notice("display-name=Bo;login=bo;msg-id=subgift;msg-param-community-gift-id=abc;"
               "msg-param-recipient-user-name=r" +
               std::to_string(i)));
  std::vector<ChatEvent> got;
  for (const auto& l : lines)
    if (auto e = parseUsernotice(l)) got.push_back(*e);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (ev("subgift", "Bo", 0, 0, 5)));
}

// Real sub and gift lines: who is named, what is counted, the plan, and the
// resub's months and message.
TEST(IrcSamples, SubsAndGifts) {
  auto lines = sampleLines("subs.txt");
  ASSERT_EQ(lines.size(), 11u);
  const std::vector<std::optional<ChatEvent>> want = {
      ev("subgift", "", 0, 0, 15, "2000", "", true),  // anonsubmysterygift
      ev("subgift", "", 0, 0, 1, "1000", "", true),   // anonsubgift, under xQcOW
      ev("subgift", "", 0, 0, 1, "1000", "", true),   // subgift by ananonymousgifter
      ev("subgift", "", 0, 0, 10, "1000", "", true),  // its mass gift form
      ev("sub", "fallenseraphhh", 0, 0, 0, "Prime"),
      ev("resub", "Gutrin", 2, 0, 0, "1000", "xqcL"),
      ev("resub", "rene_rs", 11, 0, 0, "Prime"),
      ev("subgift", "AdamAtReflectStudios", 0, 0, 20, "1000"),
      ev("subgift", "AdamAtReflectStudios", 0, 0, 1, "1000"),
      ev("subgift", "ShyRyan", 0, 0, 5, "1000"),  // mass gift with its community id
      std::nullopt,                               // one of its recipients
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    auto got = parseUsernotice(lines[i]);
    ASSERT_EQ(got.has_value(), want[i].has_value()) << "line " << i + 1;
    if (got) {
      EXPECT_EQ(*got, *want[i]) << "line " << i + 1;
    }
  }
}

TEST(IrcInt, WholeDecimalOnly) {
  EXPECT_EQ(ircInt("42"), 42);
  EXPECT_EQ(ircInt("+7"), 7);
  EXPECT_EQ(ircInt("-3"), -3);
  // The whole string must be a number. Trailing characters, a leading space, a lone sign and a
  // value too large for the type all give 0, so a caller cannot tell a bad number from a real 0.
  for (const char* bad : {"", "x", "4 2", "12x", "+", "+-1", "99999999999999999999", " 1"})
    EXPECT_EQ(ircInt(bad), 0) << bad;
}

}  // namespace
}  // namespace brivo::twitch

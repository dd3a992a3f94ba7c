// A chat poll and a giveaway run from start to finish in the control panel
// (headless Chromium clicking its buttons), with viewers' lines coming from
// the TLS chat stand-in and BrivoBot's announcements recorded by the
// companion stand-in. Chat names and the winner's lines stay text.
#include <gtest/gtest.h>

#include "chat_lines.h"
#include "control/cdp.h"
#include "program_fixture.h"

namespace brivo::bot {
namespace {

using nlohmann::json;
using testing::privmsgLine;
using testing::Viewer;

// The fixture members used below, such as svc_, server_, hub_ and dir_, come from the base class.
// Expected strings are compared whole, so a wording change in the panel or the bot breaks these
// tests.
class AudiencePanel : public testing::BotInTheProgram {
 protected:
  // Keeps the order in which the requests were recorded. Callers first wait for the expected
  // number of requests, because announcements arrive independently of the page.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const auto& s : svc_.seen("/api/say")) out.push_back(s.json()["message"]);
    return out;
  }
  // Sends the lines, then a raid, and waits until the bot saw the raid:
  // every line before it has reached every chat subscriber.
  void send(const std::vector<std::string>& lines) { sendThenMark(lines); }
};

// Builds JavaScript source, not a value: the result can be read, negated or assigned to by
// appending " = ...". The id goes in unescaped, so it must not contain a single quote.
std::string byId(const std::string& id, const std::string& prop = "textContent") {
  return "document.getElementById('" + id + "')." + prop;
}
// Dumping the text as JSON yields a quoted and escaped JavaScript literal, so apostrophes, markup
// and accents in the expected text cannot break the expression.
std::string is(const std::string& expr, const std::string& text) {
  return expr + " === " + json(text).dump();
}

TEST_F(AudiencePanel, APollAndAGiveawayFromStartToFinish) {
  svc_.reply("/api/say", 200, "{}");
  const Viewer ana{"101", "ana", "Ana", ""};
  const Viewer bob{"102", "bob", "Bob", "subscriber/12"};
  const Viewer modo{"103", "modo", "Modo", "moderator/1"};
  // The name has slashes where HTML would normally have spaces, since a space would end the IRC
  // tags. Inserted as markup, it would load a broken image and set window.__owned, which is
  // checked near the end.
  const Viewer hostile{"104", "hacker", "<img/src=x/onerror=window.__owned=1>", "subscriber/3"};

  test::Browser b;
  b.navigate(server_->base() + "/");
  b.eval("brivoPanelTest.setLang('fr'); brivoPanelTest.showTab('bot'); true");

  // --- the poll ---
  b.eval(byId("pollQuestion", "value") + " = 'Map ?'; " + byId("pollOptions", "value") +
         " = ' Dust \\n\\n Nuke '; " + byId("pollSubDouble", "checked") +
         " = true; document.getElementById('pollStart').click(); true");
  // The heading is tested for existence first, because reading textContent of a null result would
  // throw until the poll is drawn.
  ASSERT_TRUE(b.waitFor(
      "document.querySelector('#pollView h3') && " +
      is("document.querySelector('#pollView h3').textContent", "Sondage en cours : Map ?")));
  ASSERT_TRUE(twitch::testing::eventually([&] { return hub_->connected(); }));
  // Bob's " 02 " is trimmed and read as option 2, and counts double as he is a subscriber. "1a" is
  // no vote. Ana's "+2" replaces her earlier 1, so Dust has 0 and Nuke 2 + 1 = 3.
  send({privmsgLine(ana, "1"), privmsgLine(bob, " 02 "), privmsgLine(modo, "1a"),
        privmsgLine(ana, "+2")});
  // The poll area follows the counts (refreshed with the page's rhythm).
  ASSERT_TRUE(b.waitFor(
      is("[...document.querySelectorAll('#pollView li')].map(l => l.textContent).join('|')",
         "Dust — 0|Nuke — 3"),
      std::chrono::seconds(30)));
  b.eval("document.getElementById('pollStop').click(); true");
  ASSERT_TRUE(b.waitFor(
      is("document.querySelector('#pollView h3').textContent", "Sondage terminé : Map ?")));
  ASSERT_TRUE(svc_.waitFor("/api/say", 2));
  EXPECT_EQ(said(),
            (std::vector<std::string>{"📊 Sondage : Map ? — Vote en tapant 1 = Dust | 2 = Nuke",
                                      "📊 Résultat « Map ? » : Nuke (3 vote(s) sur 3)"}));
  // The total adds up vote weights, not voters: two people voted, yet it is 3.
  EXPECT_EQ(b.eval("document.querySelector('#pollView .muted').textContent"), "Total : 3 vote(s)");

  // --- the giveaway ---
  b.eval("brivoPanelTest.showTab('giveaway'); true");
  ASSERT_TRUE(b.waitFor(is(byId("gwInfo"), "Aucun giveaway en cours") + " && !" +
                        byId("gwStart", "disabled") + " && " + byId("gwDraw", "disabled")));
  b.eval(byId("gwKeyword", "value") + " = '!Cadeau'; " + byId("gwSubOnly", "checked") +
         " = true; document.getElementById('gwStart').click(); true");
  ASSERT_TRUE(b.waitFor(byId("gwStart", "disabled") + " && !" + byId("gwClose", "disabled")));
  // The keyword matches whatever its case or surrounding spaces. Bob subscribes but never types
  // it, so three enter and only the hostile name, a subscriber, is eligible. That also makes the
  // later draw predictable.
  send({privmsgLine(ana, "!cadeau"), privmsgLine(modo, "  !CADEAU "),
        privmsgLine(hostile, "!cadeau"), privmsgLine(bob, "je participe pas")});
  ASSERT_TRUE(
      b.waitFor(is(byId("gwInfo"), "🟢 Inscriptions OUVERTES — Inscrits : 3 · Éligibles : 1"),
                std::chrono::seconds(30)));
  json people = b.eval(
      "[...document.querySelectorAll('#gwParticipants > span')].map(s => "
      "({text: s.textContent, ok: s.style.color === 'var(--ok)'}))");
  // The order matters here: the eligible entrant is listed first although that viewer's line was
  // sent last.
  EXPECT_EQ(people, json::parse(R"([
      {"text": "<img/src=x/onerror=window.__owned=1> SUB", "ok": true},
      {"text": "Ana non éligible", "ok": false},
      {"text": "Modo MOD · non éligible", "ok": false}])"))
      << people;

  b.eval("document.getElementById('gwClose').click(); true");
  // Drawing becomes possible only once entries are closed, so the clicks below must wait for this
  // state.
  ASSERT_TRUE(b.waitFor("!" + byId("gwDraw", "disabled") + " && " + byId("gwClose", "disabled")));
  // A double click draws once.
  b.eval(
      "document.getElementById('gwDraw').click(); document.getElementById('gwDraw').click(); "
      "true");
  ASSERT_TRUE(b.waitFor(is(byId("gwWinnerList"), "🏆 <img/src=x/onerror=window.__owned=1> (SUB)")));
  send({privmsgLine(hostile, "<b>c'est moi</b>"), privmsgLine(ana, "bravo")});
  // The lines have already reached the bot when send returns, so one explicit refresh can show
  // them. Ana's "bravo" must not appear, as she did not win.
  b.eval("brivoPanelTest.gwRefresh(); true");
  ASSERT_TRUE(b.waitFor(
      is(byId("gwWinnerMsgs"), "<img/src=x/onerror=window.__owned=1> : <b>c'est moi</b>")));
  b.eval("document.getElementById('gwStop').click(); true");
  ASSERT_TRUE(b.waitFor(is(byId("gwInfo"), "Aucun giveaway en cours")));

  // Names and lines were shown as text: no element came from chat.
  EXPECT_EQ(b.eval("document.querySelectorAll('#panel-giveaway img, #panel-giveaway b').length"),
            0);
  EXPECT_EQ(b.eval("window.__owned === undefined"), true);

  ASSERT_TRUE(svc_.waitFor("/api/say", 5));
  auto all = said();
  // Skips the two poll announcements; the wait above guarantees that they exist. The winner is
  // announced by login, whereas the panel shows the display name.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()),
            (std::vector<std::string>{
                "🎁 Giveaway ouvert ! Tape !Cadeau dans le chat pour participer. (réservé aux subs)",
                "🔒 Les inscriptions au giveaway sont clôturées ! Tirage imminent…",
                "🎉 Gagnant(s) du giveaway : @hacker ! Réponds dans le chat pour réclamer."}));
  // Failed resource loads are tolerated; any other browser error fails the test, without hiding
  // those after it.
  for (const auto& e : b.errors())
    if (e.find("Failed to load resource") == std::string::npos) ADD_FAILURE() << e;
}

// The Overlay tab loads the sub goal's settings and the settings save posts
// them back with what was edited.
TEST_F(AudiencePanel, OverlayTabSavesTheSubGoal) {
  test::Browser b;
  b.navigate(server_->base() + "/");
  b.eval("brivoPanelTest.setLang('fr'); brivoPanelTest.showTab('overlay'); true");
  // A filled label shows that the stored settings have reached the form, so the edits below start
  // from loaded values.
  ASSERT_TRUE(b.waitFor(is(byId("sgLabel", "value"), "SUB GOAL")));
  EXPECT_EQ(b.eval(byId("sgGoal", "value")), "100");
  b.eval(byId("sgGoal", "value") + " = '250'; " + byId("sgEnabled", "checked") + " = true; " +
         byId("sgStyle", "value") + " = 'text'; " + byId("sgLabel", "value") +
         " = '<b>Objectif</b>'; document.getElementById('save').click(); true");
  // The click returns before the save is finished, so the file is polled. A missing goal or
  // incomplete JSON counts as not yet saved, because parsing here does not throw.
  ASSERT_TRUE(twitch::testing::eventually([&] {
    auto text = test::readText(dir_ / "subgoal.json");
    auto j = json::parse(text.empty() ? "{}" : text, nullptr, false);
    return j.is_object() && j.value("goal", 0) == 250;
  }));
  auto j = json::parse(test::readText(dir_ / "subgoal.json"));
  EXPECT_TRUE(j["enabled"].get<bool>());
  EXPECT_EQ(j["style"], "text");
  // The markup in the label is stored exactly as typed, with no escaping on the way to the file.
  EXPECT_EQ(j["label"], "<b>Objectif</b>");
  EXPECT_EQ(j["color"], "#9146ff") << "colours come back as the page's colour fields give them";
}

}  // namespace
}  // namespace brivo::bot

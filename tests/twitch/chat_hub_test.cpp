#include "twitch/chat_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_standin.h"

namespace brivo::twitch {
namespace {

using testing::eventually;
using testing::FixedWallClock;
using testing::IrcStandIn;
using testing::testCerts;

// The signed-in login, changeable by the test like config's twitchLogin.
struct Login {
  std::mutex mu;
  std::string value;
  std::atomic<int> asked{0};  // one per connection attempt
  std::string get() {
    ++asked;
    std::lock_guard lk(mu);
    return value;
  }
  void set(std::string v) {
    std::lock_guard lk(mu);
    value = std::move(v);
  }
};

struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entries;
  void add(std::string s) {
    {
      std::lock_guard lk(mu);
      entries.push_back(std::move(s));
    }
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return entries.size() >= n; });
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return entries;
  }
};

class ChatHubTest : public ::testing::Test {
 protected:
  ChatHubDeps deps(std::chrono::milliseconds every, std::chrono::milliseconds pingAfter = {},
                   std::chrono::milliseconds pongWithin = {}) {
    ChatServer s;
    if (pingAfter.count() > 0) s.pingAfter = pingAfter;
    if (pongWithin.count() > 0) s.pongWithin = pongWithin;
    s.host = "localhost";
    s.port = std::to_string(server.port());
    s.caFile = testCerts().ca;
    return ChatHubDeps{[this] { return login.get(); }, clock, log, s, every};
  }
  const std::string pfx = " :viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #streamer :";
  IrcStandIn server{testCerts().cert, testCerts().key};
  FixedWallClock clock{1734220800000000042LL};
  MemoryLogger log;
  Login login;
};

// The keep-alive task retries every round but logs each distinct failure
// once, until it changes or an attempt succeeds.
TEST_F(ChatHubTest, NoLoginFailsAndKeepAliveWarnsOncePerDistinctError) {
  ChatHub hub(deps(std::chrono::milliseconds(5)));
  auto st = hub.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "compte Twitch inconnu (connecte-toi dans Paramètres)");
  EXPECT_FALSE(hub.connected());
  const std::string noAccount =
      "Chat : reconnexion impossible : compte Twitch inconnu (connecte-toi dans Paramètres)";
  // Several rounds (each asks for the login), one line.
  ASSERT_TRUE(eventually([&] { return login.asked >= 8; }));
  EXPECT_EQ(log.count(noAccount), 1u);
  EXPECT_EQ(server.connections(), 0u);

  // Another failure is logged once too.
  login.set("a b");
  ASSERT_TRUE(eventually([&] { return log.contains("nom de salon invalide"); }));
  const int asked = login.asked;
  ASSERT_TRUE(eventually([&] { return login.asked >= asked + 6; }));
  EXPECT_EQ(log.count("Chat : reconnexion impossible : nom de salon invalide"), 1u);
  EXPECT_EQ(log.count(noAccount), 1u);

  // Signing in later: the keep-alive task connects on its own.
  login.set("Streamer");
  auto lines = server.waitLines(0, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "JOIN #streamer");
  EXPECT_TRUE(eventually([&] { return hub.connected(); }));
  EXPECT_TRUE(eventually([&] { return log.contains("Chat : reconnecté."); }));
}

// A connection that dies without closing (network change, NAT timeout):
// the server completes the welcome and the JOIN, then says nothing more and
// never closes. The client pings it, gets no answer, drops it; the hub shows
// chat as disconnected and connects again.
TEST_F(ChatHubTest, ASilentConnectionIsPingedDroppedAndReplaced) {
  login.set("Streamer");
  ChatHub hub(deps(std::chrono::milliseconds(20), std::chrono::milliseconds(50),
                   std::chrono::milliseconds(200)));
  ASSERT_TRUE(hub.start());
  ASSERT_EQ(server.waitLines(0, 3).size(), 3u);
  ASSERT_TRUE(server.sendLine(":tmi.twitch.tv 001 justinfan00042 :Welcome, GLHF!"));
  ASSERT_TRUE(server.sendLine(
      ":justinfan00042!justinfan00042@justinfan00042.tmi.twitch.tv JOIN #streamer"));
  EXPECT_TRUE(hub.connected());

  auto lines = server.waitLines(0, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "PING :irc.chat.twitch.tv");
  // No answer: the client itself ends the connection...
  ASSERT_TRUE(server.waitClosed(0));
  EXPECT_TRUE(eventually([&] {
    return log.contains("Chat : aucune réponse du serveur depuis") &&
           log.contains("Chat : déconnecté.");
  }));
  // ...and the hub dials again, joining the same channel.
  ASSERT_TRUE(server.waitConnections(2));
  lines = server.waitLines(1, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "JOIN #streamer");
  EXPECT_TRUE(eventually([&] { return hub.connected(); }));
}

// A quiet channel whose server answers each PING stays connected.
TEST_F(ChatHubTest, AnAnsweredPingKeepsAQuietConnection) {
  login.set("Streamer");
  server.answerPings();
  ChatHub hub(
      deps(std::chrono::milliseconds(20), std::chrono::milliseconds(30), std::chrono::seconds(5)));
  ASSERT_TRUE(hub.start());
  // Three silences, three PINGs, each answered.
  auto lines = server.waitLines(0, 6);
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(lines[i], "PING :irc.chat.twitch.tv") << i;
  EXPECT_TRUE(hub.connected());
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_FALSE(log.contains("aucune réponse"));
}

TEST_F(ChatHubTest, SubscribersReceiveInRegistrationOrder) {
  login.set("Streamer");
  // Declared before the hub: its read task uses them until the hub is gone.
  Journal j;
  std::atomic<bool> sawConnected{false};
  ChatHub hub(deps(std::chrono::hours(1)));
  // Registered as at start-up: bot (messages and events), giveaway
  // (messages), subscriber goal (events).
  hub.subscribe(
      [&](ChatMsg m) {
        sawConnected = hub.connected();  // the hub's lock is not held here
        j.add("bot:" + m.text);
      },
      [&](ChatEvent e) { j.add("bot-event:" + e.kind + ":" + std::to_string(e.count)); });
  hub.subscribe([&](ChatMsg m) { j.add("giveaway:" + m.display + ":" + m.text); }, nullptr);
  hub.subscribe(nullptr,
                [&](ChatEvent e) { j.add("subgoal:" + e.kind + ":" + std::to_string(e.count)); });

  ASSERT_TRUE(hub.start());
  EXPECT_TRUE(hub.connected());
  EXPECT_TRUE(log.contains("Chat : connecté (lecture seule) au salon #streamer"));
  auto lines = server.waitLines(0, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"CAP REQ :twitch.tv/tags twitch.tv/commands",
                                             "NICK justinfan00042", "JOIN #streamer"}));

  ASSERT_TRUE(server.sendLine("@display-name=Ana" + pfx + "!giveaway"));
  ASSERT_TRUE(
      server.sendLine("@display-name=Bo;msg-id=submysterygift;msg-param-mass-gift-count=5"
                      " :tmi.twitch.tv USERNOTICE #streamer"));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        server.sendLine("@display-name=Bo;msg-id=subgift;msg-param-community-gift-id=77"
                        " :tmi.twitch.tv USERNOTICE #streamer"));
  ASSERT_TRUE(server.sendLine("PING :tmi.twitch.tv"));
  ASSERT_TRUE(server.sendLine("@display-name=" + pfx + "2"));
  ASSERT_TRUE(j.waitFor(6));
  EXPECT_EQ(j.get(), (std::vector<std::string>{"bot:!giveaway", "giveaway:Ana:!giveaway",
                                               "bot-event:subgift:5", "subgoal:subgift:5", "bot:2",
                                               "giveaway:viewer:2"}));
  EXPECT_TRUE(sawConnected);
  lines = server.waitLines(0, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "PONG :irc.chat.twitch.tv");

  // A second Start keeps the one connection.
  ASSERT_TRUE(hub.start());
  EXPECT_EQ(log.count("Chat : connecté (lecture seule)"), 1u);
}

TEST_F(ChatHubTest, KeepAliveReconnectsAfterTheServerDrops) {
  login.set("Streamer");
  Journal j;
  ChatHub hub(deps(std::chrono::milliseconds(100)));
  hub.subscribe([&](ChatMsg m) { j.add(m.text); }, nullptr);
  ASSERT_TRUE(hub.start());
  ASSERT_EQ(server.waitLines(0, 3).size(), 3u);

  // The account changes while connected: the next connection joins it.
  login.set("#Other");
  server.drop();
  auto lines = server.waitLines(1, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "JOIN #other");
  EXPECT_TRUE(log.contains("Chat : déconnecté."));
  ASSERT_TRUE(eventually([&] { return hub.connected(); }));
  ASSERT_TRUE(server.sendLine("@display-name=V" + pfx + "encore là"));
  ASSERT_TRUE(j.waitFor(1));
  EXPECT_EQ(j.get()[0], "encore là");
  EXPECT_EQ(log.count("Chat : connecté (lecture seule)"), 2u);
}

TEST_F(ChatHubTest, RestartJoinsTheAccountSignedInNow) {
  login.set("Streamer");
  ChatHub hub(deps(std::chrono::hours(1)));  // the keep-alive never fires here
  ASSERT_TRUE(hub.restart());                // chat never wanted: nothing
  EXPECT_EQ(server.connections(), 0u);
  ASSERT_TRUE(hub.start());
  ASSERT_EQ(server.waitLines(0, 3).size(), 3u);

  login.set("Autre");
  ASSERT_TRUE(hub.restart());
  EXPECT_TRUE(hub.connected());
  auto lines = server.waitLines(1, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "JOIN #autre");
  EXPECT_TRUE(server.waitClosed(0));
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(ChatHubTest, DisconnectedUntilReconnected) {
  login.set("Streamer");
  ChatHub hub(deps(std::chrono::hours(1)));  // the keep-alive never fires here
  ASSERT_TRUE(hub.start());
  ASSERT_EQ(server.waitLines(0, 3).size(), 3u);
  server.drop();
  ASSERT_TRUE(eventually([&] { return !hub.connected(); }));
  EXPECT_EQ(server.connections(), 1u);
  // Any later attempt opens a new connection under a new client.
  ASSERT_TRUE(hub.connect());
  EXPECT_TRUE(hub.connected());
  EXPECT_EQ(server.waitLines(1, 3).size(), 3u);
}

TEST_F(ChatHubTest, ConcurrentStartsOpenOneConnection) {
  login.set("Streamer");
  ChatHub hub(deps(std::chrono::milliseconds(10)));
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      if (!hub.start()) ++failures;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(hub.connected());
  ASSERT_EQ(server.waitLines(0, 3).size(), 3u);
  // Let the keep-alive run a few rounds against the live connection.
  ASSERT_TRUE(server.sendLine("PING :x"));
  ASSERT_EQ(server.waitLines(0, 4).size(), 4u);
  EXPECT_EQ(log.count("Chat : connecté (lecture seule)"), 1u);
}

TEST_F(ChatHubTest, CertificateForAnotherHostFailsStart) {
  IrcStandIn other(testCerts().otherCert, testCerts().otherKey);
  login.set("Streamer");
  auto d = deps(std::chrono::hours(1));
  d.server.port = std::to_string(other.port());
  ChatHub hub(std::move(d));
  auto st = hub.start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("dial : poignée de main TLS : certificat refusé"))
      << st.error().message();
  EXPECT_FALSE(hub.connected());
  EXPECT_EQ(other.connections(), 0u);
}

}  // namespace
}  // namespace brivo::twitch

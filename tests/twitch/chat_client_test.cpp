#include "twitch/chat_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "chat_standin.h"

namespace brivo::twitch {
namespace {

using testing::FixedWallClock;
using testing::IrcStandIn;
using testing::testCerts;

// What the callbacks received, in order.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "msg:<display>:<text>", "event:<kind>:<display>", "close"
  std::vector<ChatMsg> msgs;

  void add(std::string s) {
    {
      std::lock_guard lk(mu);
      seen.push_back(std::move(s));
    }
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return seen.size() >= n; });
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

ChatServer localServer(int port, std::string caFile) {
  ChatServer s;
  s.host = "localhost";
  s.port = std::to_string(port);
  s.caFile = std::move(caFile);
  s.ioTimeout = std::chrono::seconds(30);
  return s;
}

Result<std::shared_ptr<ChatClient>> dial(const ChatServer& server, Clock& clock, Logger& log,
                                         Received& r, const std::string& channel = "brivo") {
  return connectChat(
      server, clock, log, channel,
      [&r](ChatMsg m) {
        {
          std::lock_guard lk(r.mu);
          r.msgs.push_back(m);
        }
        r.add("msg:" + m.display + ":" + m.text);
      },
      [&r](ChatEvent e) { r.add("event:" + e.kind + ":" + e.display); }, [&r] { r.add("close"); });
}

TEST(ChatNick, FiveDigitsFromTheWallClock) {
  EXPECT_EQ(guestNick(FixedWallClock(1734220800000000042LL)), "justinfan00042");
  EXPECT_EQ(guestNick(FixedWallClock(1734220800123456789LL)), "justinfan56789");
  EXPECT_EQ(guestNick(FixedWallClock(1734220800000000000LL)), "justinfan00000");
}

TEST(ChatChannel, Normalised) {
  EXPECT_EQ(normalizeChannel("#MyChannel"), "mychannel");
  EXPECT_EQ(normalizeChannel("MyChannel"), "mychannel");
  EXPECT_EQ(normalizeChannel("##x"), "#x");
}

TEST(ChatClient, LogsInAnswersPingAndDeliversInOrder) {
  const auto& certs = testCerts();
  IrcStandIn server(certs.cert, certs.key);
  FixedWallClock clock(1734220800000000042LL);
  MemoryLogger log;
  Received r;
  auto c = dial(localServer(server.port(), certs.ca), clock, log, r, "#MyChannel");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c.value()->channel(), "mychannel");
  EXPECT_TRUE(log.contains("Chat : connecté (lecture seule) au salon #mychannel"));

  auto lines = server.waitLines(0, 3);
  ASSERT_EQ(lines, (std::vector<std::string>{"CAP REQ :twitch.tv/tags twitch.tv/commands",
                                             "NICK justinfan00042", "JOIN #mychannel"}));

  // The reply names the chat host, never the PING's own parameter.
  ASSERT_TRUE(server.sendLine("PING :tmi.twitch.tv"));
  lines = server.waitLines(0, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "PONG :irc.chat.twitch.tv");

  const std::string pfx = " :viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #mychannel :";
  // Pieces split anywhere, lines ended by CR LF or a bare LF; noise in between.
  ASSERT_TRUE(
      server.send(":tmi.twitch.tv 001 justinfan00042 :Welcome, GLHF!\r\n"
                  "@display-name=Ana" +
                  pfx + "pre"));
  ASSERT_TRUE(
      server.send("mier\r\n@display-name=Bo;msg-id=sub :tmi.twitch.tv USERNOTICE #mychannel\n"));
  ASSERT_TRUE(server.send("@display-name=Ce" + pfx + "\r\n"));  // empty text: not delivered
  ASSERT_TRUE(server.sendLine("@display-name=Ce" + pfx + "troisième"));
  ASSERT_TRUE(r.waitFor(3));
  EXPECT_EQ(r.get(),
            (std::vector<std::string>{"msg:Ana:premier", "event:sub:Bo", "msg:Ce:troisième"}));

  // A line far beyond the first buffer still arrives whole.
  const std::string big(300 * 1024, 'x');
  ASSERT_TRUE(server.sendLine("@display-name=Big" + pfx + big));
  ASSERT_TRUE(r.waitFor(4));
  {
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.msgs.size(), 3u);
    EXPECT_EQ(r.msgs.back().text, big);
  }

  // The server goes away: the end callback runs once, after the log line.
  server.drop();
  ASSERT_TRUE(r.waitFor(5));
  EXPECT_EQ(r.get().back(), "close");
  EXPECT_TRUE(c.value()->ended());
  EXPECT_TRUE(log.contains("Chat : déconnecté."));
  c.value()->wait();
  EXPECT_EQ(r.get().size(), 5u);
}

TEST(ChatClient, LineOverOneMebibyteEndsTheConnection) {
  const auto& certs = testCerts();
  IrcStandIn server(certs.cert, certs.key);
  SystemClock clock;
  MemoryLogger log;
  Received r;
  auto c = dial(localServer(server.port(), certs.ca), clock, log, r);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(server.waitLines(0, 3).size(), 3u);

  // Just under the limit (LF included) is fine.
  const std::string pfx = "@display-name=V :v!v@v PRIVMSG #brivo :";
  std::string fits = pfx + std::string(kChatLineMax - 1 - pfx.size(), 'a');
  ASSERT_TRUE(server.send(fits + "\n"));
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_EQ(r.get()[0].size(), std::string("msg:V:").size() + kChatLineMax - 1 - pfx.size());

  // One more byte and the reader gives up on the connection.
  ASSERT_TRUE(server.send(pfx + std::string(kChatLineMax, 'b')));
  ASSERT_TRUE(r.waitFor(2));
  EXPECT_EQ(r.get()[1], "close");
  EXPECT_TRUE(server.waitClosed(0));
}

TEST(ChatClient, CertificateForAnotherHostRefused) {
  const auto& certs = testCerts();
  IrcStandIn server(certs.otherCert, certs.otherKey);
  SystemClock clock;
  MemoryLogger log;
  Received r;
  auto c = dial(localServer(server.port(), certs.ca), clock, log, r);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("dial : poignée de main TLS : certificat refusé"))
      << c.error().message();
  EXPECT_NE(c.error().message().find("hostname mismatch"), std::string::npos)
      << c.error().message();
  EXPECT_TRUE(server.waitRefused(1));
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_TRUE(r.get().empty());
}

TEST(ChatClient, CertificateFromAnUntrustedAuthorityRefused) {
  const auto& certs = testCerts();
  IrcStandIn server(certs.cert, certs.key);
  SystemClock clock;
  MemoryLogger log;
  Received r;
  // The system store does not know the test authority.
  auto c = dial(localServer(server.port(), ""), clock, log, r);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("dial : poignée de main TLS : certificat refusé"))
      << c.error().message();
  EXPECT_TRUE(server.waitRefused(1));
  EXPECT_EQ(server.connections(), 0u);
}

TEST(ChatClient, ChannelThatWouldBreakTheLineRefused) {
  const auto& certs = testCerts();
  IrcStandIn server(certs.cert, certs.key);
  SystemClock clock;
  MemoryLogger log;
  Received r;
  for (const std::string& bad : std::vector<std::string>{"", "#", "a\r\nPRIVMSG #x :hi", "a b",
                                                         "a,b", std::string("a\0b", 3)}) {
    auto c = dial(localServer(server.port(), certs.ca), clock, log, r, bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().message(), "nom de salon invalide");
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(ChatClient, NothingListening) {
  SystemClock clock;
  MemoryLogger log;
  Received r;
  auto c = dial(localServer(test::freePort(), testCerts().ca), clock, log, r);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("dial : connexion à localhost:"))
      << c.error().message();
}

TEST(ChatClient, CloseFromAnotherThreadEndsReading) {
  const auto& certs = testCerts();
  IrcStandIn server(certs.cert, certs.key);
  SystemClock clock;
  MemoryLogger log;
  Received r;
  auto c = dial(localServer(server.port(), certs.ca), clock, log, r);
  ASSERT_TRUE(c) << c.error().message();
  c.value()->close();
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_EQ(r.get()[0], "close");
  EXPECT_TRUE(server.waitClosed(0));
}

}  // namespace
}  // namespace brivo::twitch

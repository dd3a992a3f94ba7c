// The program itself, signed in to a Twitch account and with alert cards
// on, dials the TLS chat stand-in given by BRIVO_CHAT_ADDR (trusting the
// test CA through SSL_CERT_FILE); Twitch's sample lines sent there come out
// of its /alertbox/events.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/secret.h"
#include "platform/secrets_file.h"
#include "support/testsupport.h"
#include "twitch/chat_standin.h"

namespace brivo {
namespace {

using nlohmann::json;

// The program, signed in, dialling the chat stand-in; every other service
// address leads nowhere.
struct ProgramWithChat {
  twitch::testing::IrcStandIn chat{twitch::testing::testCerts().cert,
                                   twitch::testing::testCerts().key};
  test::TempDir home;
  test::Child brivo;
  int rtmp = 0, control = 0, hud = 0;  // once serving() is true

  ProgramWithChat() {
    const auto data = home / "Brivo";
    std::filesystem::create_directories(data);
    platform::KeyFileCipher cipher(home / "key");
    auto token = protectString(cipher, "rt-test");
    EXPECT_TRUE(token);
    test::writeText(data / "config.json", json{{"listenAddr", ":0"},
                                               {"twitchLogin", "Streamer"},
                                               {"twitchUserId", "4242"},
                                               {"oauthRefreshToken", token.value_or("")}}
                                              .dump());
    test::writeText(data / "bot.json", R"({"visualsEnabled": true})");
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::freePort());
    std::vector<std::string> env = {"LOCALAPPDATA=" + home.path().string(),
                                    "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(),
                                    "HOME=" + home.path().string(),
                                    "DISPLAY=",
                                    "BRIVO_CHAT_ADDR=localhost:" + std::to_string(chat.port()),
                                    "SSL_CERT_FILE=" + twitch::testing::testCerts().ca,
                                    "BRIVO_API=" + nowhere,
                                    "BRIVO_OAUTH_API=" + nowhere,
                                    "BRIVO_HELIX_BASE=" + nowhere};
    for (auto& e : test::anyPortEnv(home / "ports.json")) env.push_back(e);
    brivo = test::Child({BRIVO_BIN}, home / "out.log", env);
  }
  // True once every server accepts connections (ports known).
  bool serving() {
    auto ports = test::waitForPorts(home / "ports.json", std::chrono::seconds(20), &brivo);
    if (!ports) return false;
    rtmp = ports->rtmp;
    control = ports->control;
    hud = ports->hud;
    return true;
  }
  std::string out() const { return test::readText(home / "out.log"); }
};

TEST(ProgramWithChat, TwitchLinesBecomeAlertsInTheRunningProgram) {
  ProgramWithChat p;
  auto& chat = p.chat;
  ASSERT_TRUE(p.serving()) << p.out();
  const int control = p.control;

  auto hello = chat.waitLines(0, 3);
  ASSERT_EQ(hello.size(), 3u) << p.out();
  EXPECT_EQ(hello[2], "JOIN #streamer");

  std::vector<std::string> samples;
  std::ifstream in(test::fixturesDir() / "twitch-irc" / "samples.txt");
  for (std::string l; std::getline(in, l);) samples.push_back(l);
  ASSERT_GE(samples.size(), 5u);
  // Real lines: 100 bits from ronni, ronni's resub, a gift from TWW2.
  for (int i : {2, 3, 4}) ASSERT_TRUE(chat.sendLine(samples[i]));

  httplib::Client cli("127.0.0.1", control);
  json events;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto r = cli.Get("/alertbox/events?since=0");
        if (!r || r->status != 200) return false;
        events = json::parse(r->body)["events"];
        return events.size() >= 3;
      },
      std::chrono::seconds(30)));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["kind"], "bits");
  EXPECT_EQ(events[0]["text"], "ronni envoie 100 bits !");
  EXPECT_EQ(events[1]["kind"], "sub");
  EXPECT_EQ(events[1]["count"], 1);
  EXPECT_EQ(events[2]["kind"], "gift");
  EXPECT_EQ(events[2]["user"], "TWW2");

  ASSERT_EQ(::kill(p.brivo.pid(), SIGTERM), 0);
  EXPECT_EQ(p.brivo.wait(std::chrono::seconds(10)), 0) << p.out();
}

// Every descriptor of the running program but its standard streams is
// close-on-exec: listeners, accepted connections (OBS, the panel, a HUD
// page), the chat's, the log, and what it was started with beyond 0-2 (here
// the test's own leftovers, as a launcher may leave). None can then outlive
// Brivo in a program it or a library starts, holding a port or a stream.
TEST(ProgramWithChat, NoDescriptorButTheStandardStreamsIsHandedToChildren) {
  int leftover[2];
  ASSERT_EQ(::pipe(leftover), 0);  // without O_CLOEXEC, as a launcher may leave one
  ProgramWithChat p;
  ::close(leftover[0]);
  ::close(leftover[1]);
  ASSERT_TRUE(p.serving()) << p.out();
  ASSERT_EQ(p.chat.waitLines(0, 3).size(), 3u) << p.out();

  // A connection of each kind, each answered, so the program holds it.
  auto connectTo = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  auto sendAndRead = [](int fd, const std::string& out) {
    EXPECT_EQ(::send(fd, out.data(), out.size(), 0), ssize_t(out.size()));
    char buf[4096];
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd, buf, sizeof buf, 0) > 0;
  };
  const int obs = connectTo(p.rtmp);
  EXPECT_TRUE(sendAndRead(obs, std::string(1, '\x03') + std::string(1536, '\0')));  // C0 C1
  const int panel = connectTo(p.control);
  EXPECT_TRUE(sendAndRead(panel, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const int page = connectTo(p.hud);
  EXPECT_TRUE(sendAndRead(page, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));

  const auto proc = std::filesystem::path("/proc") / std::to_string(p.brivo.pid());
  std::vector<std::string> inherited;
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator(proc / "fd")) {
    const int fd = std::stoi(e.path().filename().string());
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    std::string flags;
    std::ifstream info(proc / "fdinfo" / std::to_string(fd));
    for (std::string line; std::getline(info, line);)
      if (line.rfind("flags:", 0) == 0) flags = line.substr(6);
    if (flags.empty()) continue;  // closed meanwhile
    if (target.rfind("socket:", 0) == 0) ++sockets;
    if (fd > 2 && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0)
      inherited.push_back(std::to_string(fd) + " " + target);
  }
  // Three listeners, the three connections above and the chat's at least.
  EXPECT_GE(sockets, 7);
  EXPECT_TRUE(inherited.empty()) << ::testing::PrintToString(inherited);
  for (int fd : {obs, panel, page}) ::close(fd);
  ASSERT_EQ(::kill(p.brivo.pid(), SIGTERM), 0);
  EXPECT_EQ(p.brivo.wait(std::chrono::seconds(10)), 0) << p.out();
}

}  // namespace
}  // namespace brivo

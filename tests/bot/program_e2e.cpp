// The program itself, signed in to a Twitch account and with alert cards
// on, dials the TLS chat stand-in given by BRIVO_CHAT_ADDR (trusting the
// test CA through SSL_CERT_FILE); Twitch's sample lines sent there come out
// of its /alertbox/events.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/secret.h"
#include "platform/secrets_file.h"
#include "support/testsupport.h"
#include "twitch/chat_standin.h"

namespace brivo {
namespace {

using nlohmann::json;

TEST(ProgramWithChat, TwitchLinesBecomeAlertsInTheRunningProgram) {
  twitch::testing::IrcStandIn chat(twitch::testing::testCerts().cert,
                                   twitch::testing::testCerts().key);
  test::TempDir home;
  const auto data = home / "Brivo";
  std::filesystem::create_directories(data);
  platform::KeyFileCipher cipher(home / "key");
  auto token = protectString(cipher, "rt-test");
  ASSERT_TRUE(token);
  const int rtmp = test::freePort(), control = test::freePort(), hud = test::freePort();
  test::writeText(data / "config.json", json{{"listenAddr", ":" + std::to_string(rtmp)},
                                             {"twitchLogin", "Streamer"},
                                             {"twitchUserId", "4242"},
                                             {"oauthRefreshToken", *token}}
                                            .dump());
  test::writeText(data / "bot.json", R"({"visualsEnabled": true})");
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::freePort());
  test::Child brivo(
      {BRIVO_BIN}, home / "out.log",
      {"LOCALAPPDATA=" + home.path().string(), "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(),
       "BRIVO_CONTROL_PORT=" + std::to_string(control), "BRIVO_HUD_PORT=" + std::to_string(hud),
       "HOME=" + home.path().string(),
       "DISPLAY=", "BRIVO_CHAT_ADDR=localhost:" + std::to_string(chat.port()),
       "SSL_CERT_FILE=" + twitch::testing::testCerts().ca, "BRIVO_API=" + nowhere,
       "BRIVO_OAUTH_API=" + nowhere, "BRIVO_HELIX_BASE=" + nowhere});
  ASSERT_TRUE(test::waitForPort(control, std::chrono::seconds(20)))
      << test::readText(home / "out.log");

  auto hello = chat.waitLines(0, 3);
  ASSERT_EQ(hello.size(), 3u) << test::readText(home / "out.log");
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

  ASSERT_EQ(::kill(brivo.pid(), SIGTERM), 0);
  EXPECT_EQ(brivo.wait(std::chrono::seconds(10)), 0) << test::readText(home / "out.log");
}

}  // namespace
}  // namespace brivo

// The real program between an OBS-like publisher (ffmpeg) and nginx-rtmp
// standing in for the Twitch ingest, with loopback stand-ins for the token
// service and Helix: the publish must use the key Helix gives, never write
// it to the log, and fall back to the manual key when Helix fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../relay/e2e_support.h"
#include "../twitch/oauth_standins.h"
#include "support/testsupport.h"

namespace brivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests search the log for these exact strings, so they must stay distinctive enough not to
// turn up there for another reason.
constexpr const char* kRefreshToken = "rt_e2e_refresh_9c1f";
constexpr const char* kAccessToken = "at_e2e_access_55d2";

// A recording that does not exist yet counts as 0, which lets callers poll before nginx has
// created the file. Tag type 9 is video in FLV.
size_t videoTags(const fs::path& flv) {
  if (!fs::exists(flv)) return 0;
  size_t n = 0;
  for (auto& t : readTags(flv)) n += t.type == 9;
  return n;
}

struct Program {
  TempDir home;
  int listen = 0;  // OBS's port, once start() is true
  Child proc;

  fs::path dataDir() const { return home / "Brivo"; }
  std::string brivoLog() const { return readText(dataDir() / "brivo.log"); }
  std::string outLog() const { return readText(home / "out.log"); }

  // Writes config.json and starts the binary; true once it serves.
  bool start(const FakeTwitch& twitch, const StandIn& tokens, const StandIn& helix,
             const std::string& manualKey) {
    fs::create_directories(dataDir());
    nlohmann::json cfg = {
        {"listenAddr", ":0"},     {"twitchAddr", "127.0.0.1:" + std::to_string(twitch.port())},
        {"twitchApp", "app"},     {"oauthRefreshToken", kRefreshToken},
        {"twitchUserId", "4242"}, {"twitchLogin", "streamer_e2e"}};
    // With an empty manual key the field is left out altogether, which leaves Helix as the only
    // source of a stream key.
    if (!manualKey.empty()) cfg["streamKey"] = manualKey;
    writeText(dataDir() / "config.json", cfg.dump(2));
    std::vector<std::string> env = {
        "LOCALAPPDATA=" + home.path().string(), "BRIVO_SECRET_KEY_FILE=" + (home / "key").string(),
        "DISPLAY=", "BRIVO_OAUTH_API=" + tokens.base(), "BRIVO_HELIX_BASE=" + helix.base()};
    for (auto& e : anyPortEnv(home / "ports.json")) env.push_back(e);
    proc = Child({BRIVO_BIN}, home / "out.log", env);
    // The listen address asks for port 0, so the real port is known only from ports.json. If it
    // does not appear in time, listen stays 0 and publish() has nothing to connect to.
    auto ports = waitForPorts(home / "ports.json", 60s, &proc);
    if (ports) listen = ports->rtmp;
    return ports.has_value();
  }

  // A 3-second test stream published like OBS does; true when ffmpeg ends 0.
  bool publish() {
    // The -re option feeds the input at its real pace, so the publish lasts about 3 s: some 90
    // frames at 30 per second, with a keyframe every 30 frames.
    Child ff({"ffmpeg", "-hide_banner", "-loglevel",
              "error",  "-re",          "-f",
              "lavfi",  "-i",           "testsrc2=size=320x180:rate=30",
              "-f",     "lavfi",        "-i",
              "sine",   "-t",           "3",
              "-c:v",   "libx264",      "-g",
              "30",     "-c:a",         "aac",
              "-f",     "flv",          "rtmp://127.0.0.1:" + std::to_string(listen) + "/live/obs"},
             home / "ffmpeg.log");
    return ff.wait(120s) == 0;
  }
};

// The one-hour lifetime far exceeds a test's run, so the access token does not expire midway.
void serveTokens(StandIn& tokens) {
  tokens.reply("/oauth/refresh", 200,
               std::string(R"({"access_token":")") + kAccessToken + R"(","expires_in":3600})");
}

TEST(SignInE2E, PublishUsesTheHelixKeyAndNeverLogsIt) {
  FakeTwitch twitch;
  ASSERT_TRUE(twitch.ok()) << twitch.log();
  StandIn tokens, helix;
  serveTokens(tokens);
  const std::string key = "live_4242_e2eHelixSecret";
  helix.on("/helix/streams/key", [&](const httplib::Request& req, httplib::Response& res) {
    // The key is given only for the token issued by serveTokens, so receiving it proves that the
    // refresh came first and that its result was used.
    if (req.get_header_value("Authorization") != std::string("Bearer ") + kAccessToken) {
      res.status = 401;
      res.set_content(R"({"error":"Unauthorized","status":401})", "application/json");
      return;
    }
    res.set_content(R"({"data":[{"stream_key":")" + key + R"("}]})", "application/json");
  });

  Program p;
  ASSERT_TRUE(p.start(twitch, tokens, helix, "")) << p.outLog();
  ASSERT_TRUE(p.publish()) << readText(p.home / "ffmpeg.log") << p.brivoLog();

  // The refresh carried the stored token; Helix was asked for this account.
  ASSERT_GE(tokens.count("/oauth/refresh"), 1);
  EXPECT_EQ(tokens.last("/oauth/refresh").json().value("refreshToken", ""), kRefreshToken);
  ASSERT_GE(helix.count("/helix/streams/key"), 1);
  // The identifier is the twitchUserId that start() wrote to config.json.
  EXPECT_EQ(helix.last("/helix/streams/key").query, "broadcaster_id=4242");

  // nginx recorded the stream under the Helix key, with real video in it.
  EXPECT_TRUE(eventually([&] { return videoTags(twitch.recording(key)) >= 30; }, 60s))
      << "recordings: " <<
      [&] {
        std::string names;
        for (auto& e : fs::directory_iterator(twitch.recordDir()))
          names += e.path().filename().string() + " ";
        return names;
      }()
      << "\n"
      << twitch.log();
  EXPECT_TRUE(eventually(
      [&] {
        return p.brivoLog().find("Clé de stream récupérée via l'API Twitch.") != std::string::npos;
      },
      30s))
      << p.brivoLog();

  // No secret in the log or on the console.
  const std::string log = p.brivoLog();
  // Both texts are read after the success message has been seen, so they cover the moment when the
  // key was handled.
  const std::string out = p.outLog();
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(out.find(key), std::string::npos);
  EXPECT_EQ(log.find(kAccessToken), std::string::npos);
  EXPECT_EQ(log.find(kRefreshToken), std::string::npos);
  EXPECT_TRUE(p.proc.running());
}

TEST(SignInE2E, HelixFailureFallsBackToTheManualKey) {
  FakeTwitch twitch;
  ASSERT_TRUE(twitch.ok()) << twitch.log();
  StandIn tokens, helix;
  serveTokens(tokens);
  // The token refresh still works here; only the key request fails, which isolates the fallback.
  helix.reply("/helix/streams/key", 500, R"({"error":"Internal Server Error","status":500})");
  const std::string manual = "live_manual_e2eFallback";

  Program p;
  ASSERT_TRUE(p.start(twitch, tokens, helix, manual)) << p.outLog();
  ASSERT_TRUE(p.publish()) << readText(p.home / "ffmpeg.log") << p.brivoLog();

  EXPECT_GE(helix.count("/helix/streams/key"), 1);
  // The recording's name is the key used to publish. Thirty video tags are about one second of the
  // three sent, which leaves room for frames lost at either end.
  EXPECT_TRUE(eventually([&] { return videoTags(twitch.recording(manual)) >= 30; }, 60s))
      << twitch.log();

  const std::string log = p.brivoLog();
  auto warn = log.find("Récupération de la clé via l'API échouée (");
  ASSERT_NE(warn, std::string::npos) << log;
  // The warning is cut at its line end so that the reason and the mention of the fallback must
  // stand on the same line. If the log ends without a newline, the rest of the text is taken.
  auto lineEnd = log.find('\n', warn);
  const std::string line =
      log.substr(warn, lineEnd == std::string::npos ? std::string::npos : lineEnd - warn);
  EXPECT_NE(line.find(") ; repli sur la clé manuelle."), std::string::npos) << line;
  EXPECT_EQ(log.find("Clé de stream récupérée via l'API Twitch."), std::string::npos);
  // The manual key must stay as private as the Helix one, both in the log and on the console.
  EXPECT_EQ(log.find(manual), std::string::npos);
  EXPECT_EQ(p.outLog().find(manual), std::string::npos);
  EXPECT_TRUE(p.proc.running());
}

}  // namespace
}  // namespace brivo::test

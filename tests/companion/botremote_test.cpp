// Companion service client against a loopback stand-in: request shape,
// say/register logging, statistics and clips, bot settings, the status cache,
// the time limit, and the /bot/* routes.
#include "companion/botremote.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "common/files.h"
#include "common/strings.h"
#include "companion/account.h"
#include "companion/routes.h"
#include "platform/secrets_file.h"
#include "twitch/oauth.h"
#include "twitch/oauth_standins.h"

namespace brivo::companion {
namespace {

using test::StandIn;

const Credentials kCreds{"0123456789abcdef0123456789abcdef",
                         "k000000000000000000000000000000000000000000000000000000000000000"};

// Gives each test a config store, a clock moved by hand, a log kept in memory and a loopback
// service. Clients made within one test share all of these, so log lines and request counts add up
// across calls to make().
class Remote : public ::testing::Test {
 protected:
  // Tests start with a signed-in account, because registerChannel() sends nothing without a user
  // id.
  Remote() {
    store_.update([](Config& c) {
      c.twitchLogin = "streamer";
      c.twitchUserId = "4242";
    });
  }
  BotRemote make(Credentials creds = kCreds) {
    return BotRemote(BotRemoteDeps{http_, store_, clock_, log_, creds, svc_.base()});
  }

  http::Client http_;
  ConfigStore store_;
  FakeClock clock_;
  MemoryLogger log_;
  StandIn svc_;
};

// The environment belongs to the whole process, so the variable is cleared first, against an
// inherited value, and again afterwards for the tests that follow.
TEST(BotAPIBase, EnvironmentOverride) {
  ::unsetenv("BRIVO_API");
  EXPECT_EQ(botAPIBase(), kDefaultApiBase);
  ::setenv("BRIVO_API", "", 1);
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(botAPIBase(), kDefaultApiBase);
  ::setenv("BRIVO_API", "http://127.0.0.1:9/x", 1);
  EXPECT_EQ(botAPIBase(), "http://127.0.0.1:9/x");
  ::unsetenv("BRIVO_API");
  // The token calls keep the built-in address of the same service.
  EXPECT_EQ(twitch::TwitchSettings{}.tokenBase, kDefaultApiBase);
}

TEST_F(Remote, PostCarriesCredentialsWithSortedKeys) {
  svc_.reply("/api/x", 201, "fait", "text/plain");
  // The caller's own accountKey is overridden by the client's, so "forged" never reaches the
  // service.
  auto r = make().remotePost("/api/x", {{"zeta", 1}, {"accountKey", "forged"}, {"alpha", "a"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "fait");
  auto seen = svc_.last("/api/x");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // Compared as text, not as parsed JSON, to pin the key order: zeta was given first and is sent
  // last.
  EXPECT_EQ(seen.body, R"({"accountId":"0123456789abcdef0123456789abcdef","accountKey":")" +
                           kCreds.accountKey + R"(","alpha":"a","zeta":1})");
}

TEST_F(Remote, SayLogsFailuresOnly) {
  svc_.reply("/api/say", 403, "interdit", "text/plain");
  auto remote = make();
  remote.brivobotSay("Bonjour le chat");
  EXPECT_EQ(svc_.last("/api/say").json()["message"], "Bonjour le chat");
  EXPECT_TRUE(log_.contains("BrivoBot : message refusé (HTTP 403 : interdit)"));

  svc_.reply("/api/say", 200, "ok");
  // The line count is compared because a successful message must add nothing at all to the log,
  // whatever the wording.
  size_t before = log_.lines().size();
  remote.brivobotSay("encore");
  EXPECT_EQ(log_.lines().size(), before);

  // Nothing is expected to listen on a free port, so the connection itself fails. That is logged
  // as "non envoyé", while an HTTP error answer is logged as "refusé" with its status and body.
  BotRemote gone(BotRemoteDeps{http_, store_, clock_, log_, kCreds,
                               "http://127.0.0.1:" + std::to_string(test::freePort())});
  gone.brivobotSay("perdu");
  EXPECT_TRUE(log_.contains("BrivoBot : message non envoyé (serveur injoignable : POST "));
  for (auto& l : log_.lines()) EXPECT_EQ(l.msg.find(kCreds.accountKey), std::string::npos);
}

TEST_F(Remote, RegisterChannel) {
  svc_.reply("/api/register", 200, "ok");
  make().registerChannel();
  auto j = svc_.last("/api/register").json();
  EXPECT_EQ(j["channelLogin"], "streamer");
  EXPECT_EQ(j["channelUserId"], "4242");
  EXPECT_TRUE(log_.contains("BrivoBot : chaîne #streamer enregistrée sur le serveur."));

  svc_.reply("/api/register", 409, "déjà pris", "text/plain");
  make().registerChannel();
  EXPECT_TRUE(log_.contains("BrivoBot : enregistrement refusé (HTTP 409 : déjà pris)"));

  // Nothing is sent without credentials or without a signed-in account.
  make(Credentials{}).registerChannel();
  // The login stays set: a missing user id is enough to prevent the request.
  store_.update([](Config& c) { c.twitchUserId.clear(); });
  make().registerChannel();
  // The two requests are those answered 200 and 409; the later two calls added none.
  EXPECT_EQ(svc_.count("/api/register"), 2);
}

TEST_F(Remote, StatsAndClipsPassThrough) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool ok;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"ok", 200, R"({"days":{},"viewersNow":3})", true, R"({"days":{},"viewersNow":3})"},
      {"not JSON is still passed", 200, "pas du json", true, "pas du json"},
      {"server error", 500, "boom", false, "HTTP 500 : boom"},
      {"not found", 404, "", false, "HTTP 404 : "},
  };
  auto remote = make();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.reply("/api/stats", c.status, c.body);
    svc_.reply("/api/clips", c.status, c.body);
    for (auto r : {remote.fetchRemoteStats(), remote.fetchRemoteClips()}) {
      ASSERT_EQ(r.ok(), c.ok);
      // Success hands over the body unparsed, even when it is not JSON. A failure's message is
      // built from status and body, so an empty 404 body leaves "HTTP 404 : " with its trailing
      // space.
      EXPECT_EQ(c.ok ? *r : r.error().message(), c.expect);
    }
  }
}

TEST_F(Remote, LongBodiesAreCutAtOneMebibyte) {
  std::string big(3u << 20, 'x');
  svc_.reply("/api/stats", 200, big, "text/plain");
  auto r = make().fetchRemoteStats();
  ASSERT_TRUE(r) << r.error().message();
  // 3 MiB were sent and 1 MiB (1048576 bytes) is kept. The cut is not reported as an error, so a
  // caller cannot tell from the result that data is missing.
  EXPECT_EQ(r->size(), 1u << 20);

  // A cut status body no longer decodes.
  svc_.reply("/api/botstatus", 200, R"({"botOnline":true,"pad":")" + big + R"("})");
  // The cut falls inside the pad string, which leaves the JSON unclosed. The status is then
  // unreachable, although the service answered 200 and botOnline came before the cut.
  auto st = make().remoteBotStatus();
  EXPECT_EQ(st, (nlohmann::json{{"reachable", false}}));
}

TEST_F(Remote, BotConfigRoundTrip) {
  ServerBotConfig sub;
  sub.commandsEnabled = true;
  sub.commands = {{"!discord", "https://discord.gg/x", false}, {"!ban", "non", true}};
  sub.timers = {{"Pensez au follow", 15, 5}};
  sub.timeoutSec = 600;
  sub.exemptVips = true;
  sub.clipAccess = "subs";
  // Shared with the handler, which captures a copy of the pointer, so a pushed config is still
  // there when a later request fetches it.
  auto stored = std::make_shared<nlohmann::json>(nlohmann::json::object());
  svc_.on("/api/botconfig", [stored](const httplib::Request& req, httplib::Response& res) {
    auto in = nlohmann::json::parse(req.body);
    // One route serves both directions: a body with "config" stores it, and one without leaves the
    // stored value alone. Both get the current value back.
    if (in.contains("config")) *stored = in["config"];
    res.set_content(nlohmann::json{{"config", *stored}}.dump(), "application/json");
  });
  auto remote = make();
  ASSERT_TRUE(remote.pushRemoteBotConfig(sub));
  auto pushed = svc_.last("/api/botconfig").json();
  EXPECT_EQ(pushed["accountId"], kCreds.accountId);
  EXPECT_EQ(pushed["config"]["commands"][1]["modOnly"], true);
  auto back = remote.fetchRemoteBotConfig();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sub);

  // Absent members are zero, null lists empty; wrong types and bad JSON fail.
  svc_.reply("/api/botconfig", 200, R"({"config":{"commands":null,"timeoutSec":30}})");
  auto partial = remote.fetchRemoteBotConfig();
  ASSERT_TRUE(partial);
  // A default-built config with just the timeout set is what the partial answer must equal, so the
  // null commands and the absent members fall back to defaults.
  ServerBotConfig want;
  want.timeoutSec = 30;
  EXPECT_EQ(*partial, want);
  for (std::string bad : {R"({"config":{"commands":"x"}})", "{oops", "[1]"}) {
    svc_.reply("/api/botconfig", 200, bad);
    auto r = remote.fetchRemoteBotConfig();
    EXPECT_FALSE(r) << bad;
  }
  svc_.reply("/api/botconfig", 503, "maintenance", "text/plain");
  auto down = remote.fetchRemoteBotConfig();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "HTTP 503 : maintenance");
  auto refused = remote.pushRemoteBotConfig(sub);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP 503 : maintenance");
}

TEST_F(Remote, StatusIsCachedThirtySeconds) {
  svc_.reply(
      "/api/botstatus", 200,
      R"({"botConfigured":true,"botOnline":true,"botLogin":"brivobot","joined":true,"channel":"streamer","isMod":false})");
  auto remote = make();
  auto a = remote.remoteBotStatus();
  // The service's answer has no "reachable" member; the client adds it to what it received.
  EXPECT_EQ(a["reachable"], true);
  EXPECT_EQ(a["botLogin"], "brivobot");
  clock_.advance(std::chrono::seconds(29));
  auto b = remote.remoteBotStatus();
  EXPECT_EQ(a, b);
  EXPECT_EQ(svc_.count("/api/botstatus"), 1);
  // The entry is now exactly 30 seconds old and already stale, so the next call asks the service
  // again; at 29 seconds it was still served from the cache.
  clock_.advance(std::chrono::seconds(1));
  remote.remoteBotStatus();
  EXPECT_EQ(svc_.count("/api/botstatus"), 2);
  remote.invalidateRemoteBotStatus();
  remote.remoteBotStatus();
  EXPECT_EQ(svc_.count("/api/botstatus"), 3);

  struct Case {
    std::string name;
    int status;
    std::string body;
    nlohmann::json expect;
  };
  std::vector<Case> cases = {
      {"not an object", 200, "[1,2]", {{"reachable", false}}},
      {"not JSON", 200, "<html>", {{"reachable", false}}},
      {"refused",
       401,
       "compte inconnu",
       {{"reachable", false}, {"error", "HTTP 401 : compte inconnu"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.reply("/api/botstatus", c.status, c.body);
    // The clock stands still in this loop, so without this each case would get the previous case's
    // cached answer.
    remote.invalidateRemoteBotStatus();
    int before = svc_.count("/api/botstatus");
    // A refusal carries the HTTP error text beside "reachable", while an answer that cannot be
    // decoded gives "reachable" alone.
    EXPECT_EQ(remote.remoteBotStatus(), c.expect);
    EXPECT_EQ(remote.remoteBotStatus(), c.expect);  // failures are cached too
    EXPECT_EQ(svc_.count("/api/botstatus"), before + 1);
  }

  BotRemote gone(BotRemoteDeps{http_, store_, clock_, log_, kCreds,
                               "http://127.0.0.1:" + std::to_string(test::freePort())});
  EXPECT_EQ(gone.remoteBotStatus(), (nlohmann::json{{"reachable", false}}));
}

// A service that accepts the connection and never answers: every call ends
// with the time limit, and concurrent status callers share one request.
TEST_F(Remote, StalledServiceNeverBlocksPastTheLimit) {
  svc_.stall("/api/stats");
  svc_.stall("/api/botstatus");
  auto remote = make();
  auto stats = std::async(std::launch::async, [&] { return remote.fetchRemoteStats(); });
  auto s1 = std::async(std::launch::async, [&] { return remote.remoteBotStatus(); });
  // Waits until the first status request has reached the service, so the second caller starts
  // while that one is under way and must not send its own.
  ASSERT_TRUE(svc_.waitFor("/api/botstatus", 1));
  auto s2 = std::async(std::launch::async, [&] { return remote.remoteBotStatus(); });

  auto r = stats.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("délai dépassé"), std::string::npos) << r.error().message();
  EXPECT_EQ(s1.get(), (nlohmann::json{{"reachable", false}}));
  EXPECT_EQ(s2.get(), (nlohmann::json{{"reachable", false}}));
  // Whether the second caller waited for the first request or found its result cached, the service
  // must have seen a single one.
  EXPECT_EQ(svc_.count("/api/botstatus"), 1);
}

TEST(Credentials, CreatedOnceAndStoredProtected) {
  test::TempDir dir;
  platform::KeyFileCipher cipher(dir / "secret.key");
  MemoryLogger log;
  auto path = dir / kAccountFile;
  // No account file exists yet, so this call creates the credentials and writes them; the second
  // call must read the same pair back.
  Credentials a = loadOrCreateCredentials(path, cipher, log);
  ASSERT_TRUE(a.present());
  EXPECT_EQ(a.accountId.size(), 32u);
  EXPECT_EQ(a.accountKey.size(), 64u);
  // Read as raw text, so the check covers what is really on disk: the plain key must not appear
  // there, only a value with the "dpapi:" prefix.
  std::string disk = test::readText(path);
  EXPECT_EQ(disk.find(a.accountKey), std::string::npos);
  EXPECT_NE(disk.find("\"accountKey\": \"dpapi:"), std::string::npos) << disk;

  Credentials b = loadOrCreateCredentials(path, cipher, log);
  EXPECT_EQ(b.accountId, a.accountId);
  EXPECT_EQ(b.accountKey, a.accountKey);

  // Enciphered with a key that is not there now: the file is kept as it is
  // (the account comes back with the key) and no new key is made.
  std::string before = test::readText(path);
  // Points into a folder that was not created, so this cipher has no key file. The checks below
  // also make sure that trying to read the account did not create one.
  platform::KeyFileCipher missing(dir / "elsewhere" / "secret.key");
  Credentials none = loadOrCreateCredentials(path, missing, log);
  EXPECT_FALSE(none.present());
  EXPECT_EQ(test::readText(path), before);
  EXPECT_FALSE(missing.keyFileExists());
  EXPECT_FALSE(missing.seal("x")) << "a new key was made while the old one is needed";
  EXPECT_TRUE(log.contains("BrivoBot : identifiants du compte illisibles"));

  // A damaged stored key (too short to be enciphered data) is replaced.
  test::writeText(path, R"({"accountId":"x","accountKey":"dpapi:AAAA"})");
  // Here the cipher's key is present and the stored value itself is unusable, so keeping it would
  // bring nothing back. That is the difference from the case above, where the file had to stay
  // untouched.
  Credentials c = loadOrCreateCredentials(path, cipher, log);
  EXPECT_TRUE(c.present());
  EXPECT_NE(c.accountKey, a.accountKey);
  for (auto& l : log.lines()) EXPECT_EQ(l.msg.find(c.accountKey), std::string::npos);
}

class Routes : public Remote {
 protected:
  // Routes are registered in the constructor body, once the members they refer to have been built.
  // The temporary folder is passed along as the place for page overrides.
  Routes() : server_(routes_) { registerCompanionRoutes(routes_, remote_, dir_.path()); }
  test::TempDir dir_;
  // The Remote base is complete before this member is built, so make() can already use the
  // service, store, clock and log. Declaration order counts here: members are built from top to
  // bottom, and server_ needs routes_ before it.
  BotRemote remote_ = make();
  web::Routes routes_;
  test::RouteServer server_;
};

TEST_F(Routes, StatsAndClipsAnswer) {
  svc_.reply("/api/stats", 200, R"({"viewersNow":4})");
  svc_.reply("/api/clips", 500, "boom", "text/plain");
  auto cli = server_.client();
  // A GET, which any web page can send, calls nothing.
  auto refused = cli.Get("/bot/stats");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(svc_.seen("/api/stats").size(), 0u);
  auto ok = cli.Post("/bot/stats");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(ok->body, R"({"viewersNow":4})");
  auto bad = cli.Post("/bot/clips");
  ASSERT_TRUE(bad);
  // A failure of the remote service reaches the page as 502, whatever status the service gave; the
  // original 500 survives in the body text.
  EXPECT_EQ(bad->status, 502);
  EXPECT_EQ(bad->body, "serveur BrivoBot injoignable : HTTP 500 : boom\n");

  // Replaces the earlier answer for this path, so the route now runs into the client's time limit.
  // It must still answer, with the same 502 and the reason in the body.
  svc_.stall("/api/stats");
  auto slow = cli.Post("/bot/stats");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 502);
  EXPECT_TRUE(startsWith(slow->body, "serveur BrivoBot injoignable : POST "));
  EXPECT_NE(slow->body.find("délai dépassé"), std::string::npos) << slow->body;
}

TEST_F(Routes, StatsPage) {
  auto cli = server_.client();
  auto page = cli.Get("/stats");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("Statistiques de la chaîne"), std::string::npos);

  // A stats.html in the folder given to registerCompanionRoutes() takes the place of the built-in
  // page. It is written after a first request, so the file must be looked for on each request and
  // not just at start.
  test::writeText(dir_ / "stats.html", "<p>ma page</p>");
  auto over = cli.Get("/stats");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->body, "<p>ma page</p>");
}

}  // namespace
}  // namespace brivo::companion

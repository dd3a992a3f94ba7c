// Twitch sign-in through the control routes against a companion stand-in
// (token exchange and refresh) and a Helix stand-in; token renewal rules,
// disconnect and the Helix calls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "common/config.h"
#include "common/files.h"
#include "common/strings.h"
#include "platform/secrets_file.h"
#include "twitch/helix.h"
#include "twitch/oauth.h"
#include "twitch/oauth_routes.h"
#include "twitch/oauth_standins.h"

namespace brivo::twitch {
namespace {

using test::StandIn;

// Stands in for the browser and always succeeds. The route handler calls openUrl while the test
// thread reads the list, so both sides lock, and urls() hands out a copy instead of a reference
// into the guarded vector.
class RecordingOpener : public platform::Opener {
 public:
  Status openUrl(const std::string& url) override {
    std::lock_guard lk(mu_);
    urls_.push_back(url);
    return okStatus();
  }
  Status openFolder(const std::filesystem::path&) override { return okStatus(); }
  std::vector<std::string> urls() const {
    std::lock_guard lk(mu_);
    return urls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

// Value of `key` in the query of `url` (no decoding needed for the state).
std::string queryValue(const std::string& url, const std::string& key) {
  // Expects a question mark in the address. Without one, npos + 1 wraps to 0 and the whole string
  // is searched.
  auto q = url.find('?');
  for (auto& part : splitString(url.substr(q + 1), '&'))
    if (startsWith(part, key + "=")) return part.substr(key.size() + 1);
  return "";
}

// Thirty characters long, the same length that the settings test expects of the built-in client
// id.
constexpr const char* kClientId = "abcdefghij0123456789abcdefghij";

class SignIn : public ::testing::Test {
 protected:
  SignIn()
      : cipher_(dir_ / "secret.key"),
        configPath_(dir_ / "config.json"),
        routes_(),
        server_(routes_) {
    // The settings must be complete before auth_ is built from them; a test that needs other
    // settings builds its own TwitchAuth.
    settings_.clientId = kClientId;
    settings_.authBase = "https://id.example.test";
    settings_.helixBase = helix_.base();
    settings_.tokenBase = companion_.base();
    // Default stand-in behaviour: a working exchange and user lookup.
    companion_.reply("/oauth/exchange", 200,
                     R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
    test::requireHelixAuth(
        helix_, "/helix/users", "at-1", kClientId, 200,
        R"({"data":[{"id":"4242","login":"streamer","display_name":"Streamer"}]})");
    auth_ = std::make_unique<TwitchAuth>(
        TwitchAuthDeps{store_,
                       configPath_,
                       cipher_,
                       http_,
                       clock_,
                       log_,
                       opener_,
                       settings_,
                       [this](const std::string& e) {
                         std::lock_guard lk(mu_);
                         relayErrs_.push_back(e);
                       },
                       {[this] { hookRan(); }, [this] { hookRan(); }}});
    // Comes last because the routes need the finished auth_ object.
    registerOAuthRoutes(routes_, *auth_);
  }

  // Counts under the same mutex that waitHooks() checks with, so a hook finishing just before the
  // wait starts is not missed.
  void hookRan() {
    std::lock_guard lk(mu_);
    ++hooks_;
    cv_.notify_all();
  }
  // Returns as soon as n hooks have run in total, or false after 20 seconds. The count is never
  // reset, so n covers everything since the fixture was built.
  bool waitHooks(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return hooks_ >= n; });
  }

  // Starts a sign-in through the route and returns the state sent to Twitch.
  std::string start() {
    auto cli = server_.client();
    auto r = cli.Post("/oauth/start");
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_TRUE(r && r->status == 204);
    auto urls = opener_.urls();
    EXPECT_FALSE(urls.empty());
    // An empty result stands for "no address was opened" and avoids calling back() on an empty
    // list.
    return urls.empty() ? "" : queryValue(urls.back(), "state");
  }

  // The query goes out as given, so the caller must percent-encode any special characters.
  httplib::Result callback(const std::string& query) {
    auto cli = server_.client();
    return cli.Get("/oauth/callback?" + query);
  }

  // A connected account whose refresh token is `rt`, saved on disk.
  void connectedWith(const std::string& rt) {
    // Sets no access token, so on a fresh fixture the next ensureAccessToken() has to go through
    // /oauth/refresh.
    store_.update([&](Config& c) {
      c.oauthRefreshToken = rt;
      c.twitchUserId = "4242";
      c.twitchLogin = "streamer";
    });
  }

  // Members are built in this order. dir_ must come before the cipher and the config path that are
  // derived from it, and routes_ before the server that serves it. auth_ follows the objects it is
  // handed, so it is destroyed before them.
  test::TempDir dir_;
  platform::KeyFileCipher cipher_;
  std::filesystem::path configPath_;
  ConfigStore store_;
  http::Client http_;
  FakeClock clock_;
  MemoryLogger log_;
  RecordingOpener opener_;
  TwitchSettings settings_;
  StandIn companion_;
  StandIn helix_;
  web::Routes routes_;
  test::RouteServer server_;
  std::unique_ptr<TwitchAuth> auth_;
  // Guards hooks_ and relayErrs_, which the callbacks given to auth_ change.
  std::mutex mu_;
  std::condition_variable cv_;
  int hooks_ = 0;
  std::vector<std::string> relayErrs_;
};

TEST(RandState, Is32LowercaseHexAndFresh) {
  auto a = randState(), b = randState();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // npos here means that no character falls outside the set, so an upper-case digit would fail
  // too.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(AuthorizeURL, FormEncodedWithSortedKeys) {
  TwitchSettings s;
  s.authBase = "https://id.twitch.tv";
  s.clientId = kClientId;
  // The full string is pinned: keys in alphabetical order, colons and slashes percent-encoded, and
  // the spaces between scopes written as plus signs.
  EXPECT_EQ(authorizeURL(s, "0123456789abcdef0123456789abcdef"),
            "https://id.twitch.tv/oauth2/authorize?client_id=abcdefghij0123456789abcdefghij"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A7265%2Foauth%2Fcallback"
            "&response_type=code"
            "&scope=channel%3Aread%3Astream_key+chat%3Aread+chat%3Aedit+moderator%3Aread%3A"
            "followers+moderator%3Amanage%3Abanned_users+moderator%3Amanage%3Achat_messages+"
            "channel%3Aread%3Asubscriptions"
            "&state=0123456789abcdef0123456789abcdef");
}

TEST(TwitchSettings, EnvironmentMovesTheServices) {
  const char* vars[] = {"BRIVO_TWITCH_CLIENT_ID", "BRIVO_TWITCH_AUTH_BASE", "BRIVO_HELIX_BASE",
                        "BRIVO_OAUTH_API", "BRIVO_API"};
  // Clears whatever the machine running the tests has set, so the defaults are really what is
  // read. The same loop at the end keeps these values from reaching later tests.
  for (auto v : vars) ::unsetenv(v);
  TwitchSettings d = TwitchSettings::fromEnv();
  EXPECT_EQ(d.authBase, "https://id.twitch.tv");
  EXPECT_EQ(d.helixBase, "https://api.twitch.tv");
  EXPECT_EQ(d.tokenBase, "https://api.brivo.app");
  // Only the length of the built-in id is checked, not its value.
  EXPECT_EQ(d.clientId.size(), 30u);

  ::setenv("BRIVO_API", "http://127.0.0.1:1", 1);  // does not move the token calls
  ::setenv("BRIVO_HELIX_BASE", "http://127.0.0.1:2", 1);
  ::setenv("BRIVO_TWITCH_AUTH_BASE", "", 1);  // empty: default kept
  TwitchSettings e = TwitchSettings::fromEnv();
  EXPECT_EQ(e.tokenBase, "https://api.brivo.app");
  EXPECT_EQ(e.helixBase, "http://127.0.0.1:2");
  EXPECT_EQ(e.authBase, "https://id.twitch.tv");
  ::setenv("BRIVO_OAUTH_API", "http://127.0.0.1:3", 1);
  EXPECT_EQ(TwitchSettings::fromEnv().tokenBase, "http://127.0.0.1:3");
  for (auto v : vars) ::unsetenv(v);
}

TEST_F(SignIn, StartIsPostOnly) {
  auto r = server_.client().Get("/oauth/start");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  // The refusal must come before any effect: no browser opened and no state created. An empty
  // pending state means that no sign-in is under way.
  EXPECT_TRUE(opener_.urls().empty());
  EXPECT_EQ(auth_->pendingStateForTest(), "");
}

TEST_F(SignIn, WholeFlowStoresProtectedAccount) {
  std::string state = start();
  ASSERT_EQ(state.size(), 32u);
  EXPECT_TRUE(startsWith(opener_.urls().back(), "https://id.example.test/oauth2/authorize?"));

  auto r = callback("code=the-code&state=" + state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("<h2>✅ Connecté à Twitch ! Tu peux fermer cet onglet et revenir à "
                         "Brivo.</h2>"),
            std::string::npos)
      << r->body;

  // The exchange: code and redirect address, as JSON, keys sorted.
  auto ex = companion_.last("/oauth/exchange");
  EXPECT_EQ(ex.header("Content-Type"), "application/json");
  EXPECT_EQ(ex.body, R"({"code":"the-code","redirectUri":"http://localhost:7265/oauth/callback"})");
  EXPECT_EQ(helix_.count("/helix/users"), 1);

  Config c = store_.get();
  EXPECT_EQ(c.oauthRefreshToken, "rt-1");
  EXPECT_EQ(c.twitchUserId, "4242");
  EXPECT_EQ(c.twitchLogin, "streamer");
  EXPECT_TRUE(auth_->connected());

  // On disk the refresh token is protected, and reads back.
  std::string disk = test::readText(configPath_);
  EXPECT_EQ(disk.find("rt-1"), std::string::npos);
  auto j = nlohmann::json::parse(disk);
  EXPECT_TRUE(startsWith(j["oauthRefreshToken"].get<std::string>(), "dpapi:"));
  auto back = loadConfig(configPath_, cipher_, log_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->oauthRefreshToken, "rt-1");
  EXPECT_EQ(back->twitchLogin, "streamer");

  EXPECT_TRUE(log_.contains("Connecté à Twitch : streamer"));
  for (auto& line : log_.lines()) {
    EXPECT_EQ(line.msg.find("rt-1"), std::string::npos);
    EXPECT_EQ(line.msg.find("at-1"), std::string::npos);
  }
  EXPECT_TRUE(waitHooks(2));  // registration and status invalidation tasks

  // The exchanged access token is in memory: no refresh needed.
  auto tok = auth_->ensureAccessToken();
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "at-1");
  EXPECT_EQ(companion_.count("/oauth/refresh"), 0);

  // The state is spent: a second callback with it and another code is
  // refused without asking the service.
  auto again = callback("code=other&state=" + state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.find("Connecté à Twitch"), std::string::npos) << again->body;
  EXPECT_NE(again->body.find("Échec de la connexion : state invalide"), std::string::npos)
      << again->body;
  EXPECT_EQ(companion_.count("/oauth/exchange"), 1);
}

TEST_F(SignIn, CallbackRefusals) {
  // `query` receives the state issued for the row, or an empty string when no sign-in was started.
  struct Case {
    std::string name;
    bool started;
    std::function<std::string(const std::string&)> query;  // from the issued state
    std::string expect;
  };
  // Written as it appears in the page, where the apostrophe is escaped as &#39;.
  const std::string stateMsg =
      "Échec de la connexion : state invalide (requête non initiée par l&#39;app)";
  // The row that starts nothing has to stay first, because a later one would find the state left
  // by an earlier start(). It checks that a missing state does not match an empty pending one. The
  // denied rows carry a wrong state or none and still show the refusal, so an error parameter is
  // handled before the state is compared.
  std::vector<Case> cases = {
      {"no state, nothing started", false, [](auto&) { return "code=c"; }, stateMsg},
      {"empty state", true, [](auto&) { return "code=c&state="; }, stateMsg},
      {"one character differs", true,
       [](const std::string& s) {
         std::string t = s;
         // Always changes the character: an 'a' becomes 'b', and anything else becomes 'a'. The
         // length stays the same, so only the content can cause the refusal.
         t[5] = t[5] == 'a' ? 'b' : 'a';
         return "code=c&state=" + t;
       },
       stateMsg},
      {"denied", true, [](auto&) { return "error=access_denied&state=x"; },
       "Autorisation refusée : access_denied"},
      {"denied with markup", true,
       [](auto&) { return "error=%3Cb%3Eno%3C%2Fb%3E%20%26%20%22q%22"; },
       "Autorisation refusée : &lt;b&gt;no&lt;/b&gt; &amp; &#34;q&#34;"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state = c.started ? start() : "";
    auto r = callback(c.query(state));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<h2>" + c.expect + "</h2>"), std::string::npos) << r->body;
    // The last row sends encoded markup. Finding no raw tag shows that the decoded text was
    // escaped before it went into the page.
    EXPECT_EQ(r->body.find("<b>"), std::string::npos);
  }
  // Checked after all rows: none of the refused callbacks may have spent a code at the companion.
  EXPECT_EQ(companion_.count("/oauth/exchange"), 0);
  EXPECT_FALSE(auth_->connected());
  EXPECT_FALSE(fileExists(configPath_));
}

TEST_F(SignIn, ExchangeAndLookupFailures) {
  struct Case {
    std::string name;
    int exStatus;
    std::string exBody;
    int usersStatus;
    std::string usersBody;
    std::string expect;
  };
  // In the first three rows the sign-in stops at the exchange, so their user lookup reply is not
  // reached. The last two fail only after the tokens have arrived, which is the harder case for
  // leaving nothing behind.
  std::vector<Case> cases = {
      {"exchange refused", 400, R"({"error":"bad code"})", 200, "", "serveur OAuth : HTTP 400"},
      {"no access token", 200, R"({"refresh_token":"rt"})", 200, "", "jeton d'accès manquant"},
      {"bad token JSON", 200, "{oops", 200, "", "réponse du serveur OAuth illisible"},
      {"user lookup refused", 200,
       R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})", 500, "{}",
       "récupération du compte : Twitch API HTTP 500"},
      {"no user", 200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})", 200,
       R"({"data":[]})", "récupération du compte : aucun utilisateur"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    companion_.reply("/oauth/exchange", c.exStatus, c.exBody);
    test::requireHelixAuth(helix_, "/helix/users", "at-1", kClientId, c.usersStatus, c.usersBody);
    std::string state = start();
    // Called directly instead of through the route, because the test needs the error itself and
    // not the page.
    auto st = auth_->handleOAuthCode("code", state);
    ASSERT_FALSE(st);
    // Only the beginning is compared, which leaves room for details after the fixed text.
    EXPECT_TRUE(startsWith(st.error().message(), c.expect)) << st.error().message();
  }
  // A failed lookup must not leave half an account: received tokens are stored only once the user
  // is known.
  EXPECT_FALSE(auth_->connected());
  EXPECT_EQ(store_.get().twitchLogin, "");
  EXPECT_FALSE(fileExists(configPath_));
}

TEST_F(SignIn, UnreachableCompanionShowsTransportError) {
  // The port was free a moment ago, so the connection is refused. A second TwitchAuth is built
  // because the one in the fixture was given the working address.
  settings_.tokenBase = "http://127.0.0.1:" + std::to_string(test::freePort());
  TwitchAuth auth(TwitchAuthDeps{
      store_, configPath_, cipher_, http_, clock_, log_, opener_, settings_, nullptr, {}});
  auth.startOAuth();
  auto st = auth.handleOAuthCode("c", auth.pendingStateForTest());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("connexion refusée"), std::string::npos)
      << st.error().message();
}

TEST_F(SignIn, RefreshSavesOnlyANewRefreshToken) {
  struct Case {
    std::string name;
    std::string answerRt;
    bool saves;
    std::string storedAfter;
  };
  std::vector<Case> cases = {
      {"empty refresh token", "", false, "rt-old"},
      {"same refresh token", "rt-old", false, "rt-old"},
      {"new refresh token", "rt-new", true, "rt-new"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the file gone, finding it after the call proves that this row's refresh saved it.
    std::filesystem::remove(configPath_);
    connectedWith("rt-old");
    // Without this the token of the previous row, good for 3600 seconds on a clock that stands
    // still, would be reused and no refresh would happen.
    auth_->setAccess("", 0);  // nothing usable in memory
    nlohmann::json answer = {{"access_token", "at-" + c.name}, {"expires_in", 3600}};
    // In the first row the key is left out of the answer altogether, and the stored token must
    // survive that.
    if (!c.answerRt.empty()) answer["refresh_token"] = c.answerRt;
    companion_.reply("/oauth/refresh", 200, answer.dump());

    auto tok = auth_->ensureAccessToken();
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(*tok, "at-" + c.name);
    EXPECT_EQ(companion_.last("/oauth/refresh").body, R"({"refreshToken":"rt-old"})");
    EXPECT_EQ(store_.get().oauthRefreshToken, c.storedAfter);
    // Only a changed refresh token is worth a write. The same value or none leaves the disk alone,
    // while the new access token is still returned.
    EXPECT_EQ(fileExists(configPath_), c.saves);
    if (c.saves) {
      auto back = loadConfig(configPath_, cipher_, log_);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->oauthRefreshToken, "rt-new");
      EXPECT_EQ(test::readText(configPath_).find("rt-new"), std::string::npos);
    }
  }
}

TEST_F(SignIn, TokenLifetimeDecidesWhenToRefresh) {
  connectedWith("rt");
  // 3600 s: fresh until 60 s before the end.
  companion_.reply("/oauth/refresh", 200, R"({"access_token":"a","expires_in":3600})");
  ASSERT_TRUE(auth_->ensureAccessToken());
  // The second call reuses the token that the first one fetched, so the count stays at 1.
  ASSERT_TRUE(auth_->ensureAccessToken());
  EXPECT_EQ(companion_.count("/oauth/refresh"), 1);
  // The limit is 3600 - 60 = 3540 seconds. At 3539 the token still counts as fresh; one second
  // later it is stale and the next call refreshes.
  clock_.advance(std::chrono::seconds(3539));
  ASSERT_TRUE(auth_->ensureAccessToken());
  EXPECT_EQ(companion_.count("/oauth/refresh"), 1);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(auth_->ensureAccessToken());
  EXPECT_EQ(companion_.count("/oauth/refresh"), 2);

  // 60 s or less: stale at once, every call refreshes.
  for (int life : {60, 30}) {
    companion_.reply("/oauth/refresh", 200,
                     nlohmann::json{{"access_token", "b"}, {"expires_in", life}}.dump());
    auth_->setAccess("", 0);
    int before = companion_.count("/oauth/refresh");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(auth_->ensureAccessToken());
    EXPECT_EQ(companion_.count("/oauth/refresh"), before + 3) << life;
  }
}

TEST_F(SignIn, RefreshFailuresKeepTheAccount) {
  auto none = auth_->ensureAccessToken();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "non connecté à Twitch");
  // With no refresh token stored, the call fails before any request is sent.
  EXPECT_EQ(companion_.count("/oauth/refresh"), 0);

  connectedWith("rt");
  companion_.reply("/oauth/refresh", 400, R"({"message":"Invalid refresh token"})");
  auto bad = auth_->ensureAccessToken();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "serveur OAuth : HTTP 400");
  // A refused refresh reports its error but leaves the stored token in place, so the account is
  // not dropped by a failed renewal.
  EXPECT_EQ(store_.get().oauthRefreshToken, "rt");
}

TEST_F(SignIn, DisconnectForgetsEverything) {
  std::string state = start();
  ASSERT_TRUE(auth_->handleOAuthCode("c", state));

  auto cli = server_.client();
  auto get = cli.Get("/oauth/disconnect");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST requis\n");
  // The GET was refused without touching the account; only the POST below disconnects.
  EXPECT_TRUE(auth_->connected());

  auto post = cli.Post("/oauth/disconnect");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 204);
  Config c = store_.get();
  EXPECT_EQ(c.oauthRefreshToken, "");
  EXPECT_EQ(c.twitchUserId, "");
  EXPECT_EQ(c.twitchLogin, "");
  // Read back from disk to show that the cleared account was saved too, and would not return after
  // a restart.
  auto back = loadConfig(configPath_, cipher_, log_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->oauthRefreshToken, "");
  EXPECT_EQ(back->twitchLogin, "");
  {
    std::lock_guard lk(mu_);
    // The relay callback ran exactly once, with an empty text, so neither the sign-in nor the
    // refused GET called it.
    EXPECT_EQ(relayErrs_, std::vector<std::string>{""});
  }
  EXPECT_TRUE(
      log_.contains(">>> Compte Twitch déconnecté (jetons effacés) — reconnexion possible."));

  // The in-memory token is gone too, and the old state is no longer valid.
  auto key = auth_->fetchStreamKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "non connecté à Twitch");
  auto st = auth_->handleOAuthCode("c", state);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kStateError);
}

TEST_F(SignIn, DisconnectDuringRefreshIsNotUndone) {
  connectedWith("rt-old");
  // The handler runs while ensureAccessToken() is waiting for this very answer. The refresh must
  // therefore not hold a lock that disconnectTwitch() needs, or both would wait for each other.
  companion_.on("/oauth/refresh", [this](const httplib::Request&, httplib::Response& res) {
    auth_->disconnectTwitch();  // the user signs out while the refresh is in flight
    res.set_content(R"({"access_token":"late","refresh_token":"rt-new","expires_in":3600})",
                    "application/json");
  });
  auto tok = auth_->ensureAccessToken();
  // The answer arrives after the sign-out and must be thrown away whole: neither the late access
  // token nor the new refresh token may bring the account back.
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "non connecté à Twitch");
  EXPECT_EQ(store_.get().oauthRefreshToken, "");
  EXPECT_FALSE(auth_->connected());
}

TEST_F(SignIn, HelixCalls) {
  connectedWith("rt");
  companion_.reply("/oauth/refresh", 200, R"({"access_token":"hx","expires_in":3600})");
  // Each Helix path expects the refreshed token "hx" and the client id, so a call using other
  // credentials would not get the data.
  test::requireHelixAuth(helix_, "/helix/streams/key", "hx", kClientId, 200,
                         R"({"data":[{"stream_key":"live_4242_secret"}]})");
  test::requireHelixAuth(
      helix_, "/helix/channels/followers", "hx", kClientId, 200,
      R"({"total":2,"data":[{"user_id":"1","user_name":"Alice","followed_at":"2026-12-14T10:00:00Z"},)"
      R"({"user_id":"2","user_name":"Bob","followed_at":"2026-12-13T09:00:00Z"}]})");
  test::requireHelixAuth(helix_, "/helix/subscriptions", "hx", kClientId, 200,
                         R"({"data":[{"user_name":"x"}],"total":17,"points":20})");

  // Returns a callable, so the key is fetched when it is invoked and not at this point.
  auto provider = auth_->streamKeyProvider();
  auto key = provider();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "live_4242_secret");
  EXPECT_EQ(helix_.last("/helix/streams/key").query, "broadcaster_id=4242");

  auto f = auth_->fetchFollowers();
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0].userName, "Alice");
  EXPECT_EQ((*f)[1].followedAt, "2026-12-13T09:00:00Z");
  auto fq = helix_.last("/helix/channels/followers").query;
  EXPECT_NE(fq.find("first=20"), std::string::npos);
  EXPECT_NE(fq.find("broadcaster_id=4242"), std::string::npos);

  auto subs = auth_->fetchSubscriptionTotal();
  ASSERT_TRUE(subs) << subs.error().message();
  // Taken from the "total" field: neither the 20 points nor the single entry in the list is the
  // subscriber count.
  EXPECT_EQ(*subs, 17);
  EXPECT_NE(helix_.last("/helix/subscriptions").query.find("first=1"), std::string::npos);
  EXPECT_EQ(companion_.count("/oauth/refresh"), 1);  // one token for all three calls

  // Failure texts.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string expect;
  };
  // Two of these rows answer with status 200: a key that is empty or missing is an error even when
  // the request succeeded.
  std::vector<Case> cases = {
      {"empty key", 200, R"({"data":[{"stream_key":""}]})", "clé de stream vide"},
      {"no data", 200, R"({"data":[]})", "clé de stream vide"},
      {"forbidden", 403, R"({"error":"Forbidden"})", "Twitch API HTTP 403"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::requireHelixAuth(helix_, "/helix/streams/key", "hx", kClientId, c.status, c.body);
    auto k = auth_->fetchStreamKey();
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), c.expect);
  }
  // The refresh token is still there, so this gives its own error instead of "not connected".
  store_.update([](Config& c) { c.twitchUserId.clear(); });
  auto noId = auth_->fetchStreamKey();
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().message(), "identifiant Twitch manquant");
}

TEST(OAuthResultPage, EscapesAndStyles) {
  web::Response res;
  // Set to 500 beforehand to show that the page overwrites the status: even a failure is shown to
  // the user as a normal page with status 200.
  res.status = 500;
  oauthResultPage(res, "Échec : <b>gras</b> & \"x\" 'y'");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  // All five special characters are covered. Both kinds of quotes use the numeric form, &#34; and
  // &#39;, while accented letters pass through unchanged.
  EXPECT_NE(res.body.find("<h2>Échec : &lt;b&gt;gras&lt;/b&gt; &amp; &#34;x&#34; &#39;y&#39;</h2>"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("<html lang=\"fr\">"), std::string::npos);
  EXPECT_NE(res.body.find("<title>Brivo — Connexion Twitch</title>"), std::string::npos);
  EXPECT_NE(res.body.find("background:#0f1116"), std::string::npos);
  EXPECT_NE(res.body.find("color:#e8eaed"), std::string::npos);
}

}  // namespace
}  // namespace brivo::twitch

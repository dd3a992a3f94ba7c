/*
 * Signs the user in to Twitch and keeps an access token ready for the Helix calls. startOAuth
 * stores a random state and opens the authorisation page; the callback brings code and state to
 * handleOAuthCode, which exchanges the code, looks up the user and saves the account. Later,
 * ensureAccessToken serves the token from memory or refreshes it with the stored refresh token.
 * oauthMu_ guards the state, token, expiry and generation and is released before network calls and
 * config writes. disconnectTwitch clears both the memory and the stored account.
 */
#include "twitch/oauth.h"

#include <algorithm>
#include <cstdlib>

#include "common/json_number.h"
#include "common/ports.h"
#include "platform/crypto.h"
#include "twitch/helix.h"

namespace brivo::twitch {
namespace {

// A variable that is set but empty counts as unset, so the default stays.
void envOverride(const char* name, std::string& field) {
  const char* v = std::getenv(name);
  if (v && *v) field = v;
}

// The pending state is empty when no sign-in is under way, so an empty value is refused first;
// otherwise it would equal that empty state and pass.
bool sameState(const std::string& got, const std::string& want) {
  if (got.empty()) return false;
  return platform::constantTimeEqual(got, want);
}

// The answer carries tokens: an error never quotes it, only its status.
Result<TokenResp> decodeTokenResp(const std::string& body, int status) {
  // get throws when a token is not a string, and the handler below turns that into the same error
  // as malformed JSON. An absent or null field keeps its default: an empty token or a lifetime of
  // 0.
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return Error("réponse du serveur OAuth illisible : objet JSON attendu");
    TokenResp t;
    if (auto it = j.find("access_token"); it != j.end() && !it->is_null())
      t.accessToken = it->get<std::string>();
    if (auto it = j.find("refresh_token"); it != j.end() && !it->is_null())
      t.refreshToken = it->get<std::string>();
    if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
      auto n = jsonInteger<int64_t>(*it);
      if (!n) return errorf("réponse du serveur OAuth illisible (HTTP {})", status);
      t.expiresIn = *n;
    }
    return t;
  } catch (const nlohmann::json::exception&) {
    return errorf("réponse du serveur OAuth illisible (HTTP {})", status);
  }
}

}  // namespace

TwitchSettings TwitchSettings::fromEnv() {
  TwitchSettings s;
  envOverride("BRIVO_TWITCH_CLIENT_ID", s.clientId);
  envOverride("BRIVO_TWITCH_AUTH_BASE", s.authBase);
  envOverride("BRIVO_HELIX_BASE", s.helixBase);
  envOverride("BRIVO_OAUTH_API", s.tokenBase);
  s.controlPort = brivo::controlPort();
  return s;
}

std::string TwitchSettings::redirectUri() const {
  return "http://localhost:" + std::to_string(controlPort) + "/oauth/callback";
}

Result<std::string> randState() {
  uint8_t buf[16];
  if (!platform::randomBytes(buf)) return Error("source aléatoire indisponible");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : buf) {
    // High half first: the byte 0xa7 becomes "a7", so 16 bytes give 32 characters.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The redirect address must be the one handleOAuthCode sends with the code, since OAuth compares
// the two; both come from redirectUri().
std::string authorizeURL(const TwitchSettings& s, const std::string& state) {
  return s.authBase + "/oauth2/authorize?" +
         http::formEncode({{"client_id", s.clientId},
                           {"redirect_uri", s.redirectUri()},
                           {"response_type", "code"},
                           {"scope", kScopes},
                           {"state", state}});
}

TwitchAuth::TwitchAuth(TwitchAuthDeps deps) : d_(std::move(deps)) {}

// Stops only the account's own group. Tasks handed to a group given in the deps are not waited for
// here.
TwitchAuth::~TwitchAuth() { ownTasks_.stop(); }

void TwitchAuth::spawn(std::function<void()> f) {
  TaskGroup& g = d_.tasks ? *d_.tasks : ownTasks_;
  if (!g.spawn(std::move(f))) d_.log.warn("Tâche après connexion ignorée : arrêt en cours.");
}

std::string TwitchAuth::pendingStateForTest() const {
  std::lock_guard lk(oauthMu_);
  return oauthState_;
}

void TwitchAuth::startOAuth() {
  auto state = randState();
  if (!state) {
    d_.log.error("Connexion Twitch impossible : {}", state.error().message());
    return;
  }
  {
    std::lock_guard lk(oauthMu_);
    // Stored before the browser opens, so that a quick callback finds it. A second start replaces
    // it, and the callback of the earlier page is then refused.
    oauthState_ = *state;
  }
  const std::string url = authorizeURL(d_.settings, *state);
  if (auto s = d_.opener.openUrl(url); !s) {
    // No browser to open (no display, no handler): the user opens it by hand.
    d_.log.warn("Ouverture du navigateur impossible : {}", s.error().message());
    d_.log.info(">>> Pour connecter Twitch, ouvre cette adresse dans ton navigateur : {}", url);
  }
}

Status TwitchAuth::handleOAuthCode(const std::string& code, const std::string& state) {
  {
    std::lock_guard lk(oauthMu_);
    // A wrong state leaves the pending one in place, so the genuine callback can still complete.
    if (!sameState(state, oauthState_)) return Error(kStateError);
    oauthState_.clear();  // one callback per sign-in: a replayed one is refused
  }
  auto tok =
      postTokens("/oauth/exchange", {{"redirectUri", d_.settings.redirectUri()}, {"code", code}});
  if (!tok) return tok.error();
  // From here ensureAccessToken can serve this token without a refresh call.
  setAccess(tok->accessToken, tok->expiresIn);

  auto user = fetchTwitchUser(d_.http, d_.settings, tok->accessToken);
  if (!user) return user.error().wrap("récupération du compte");

  // Account fields and their save form one step with every other settings
  // change; a failed write leaves the record as it was.
  Status saved = d_.config.modify(
      [&](Config& c) {
        c.oauthRefreshToken = tok->refreshToken;
        c.twitchUserId = user->id;
        c.twitchLogin = user->login;
        return okStatus();
      },
      [this](const Config& c) {
        const Config before = d_.config.get();
        return saveConfig(c, d_.configPath, d_.cipher, &before);
      });
  if (!saved) return saved.error().wrap("écriture échouée");

  d_.log.info("Connecté à Twitch : {}", user->login);
  // Reached only once the account is saved, so the hooks can read it from the config. Each gets
  // its own task, and the callback does not wait for them.
  for (auto& hook : d_.afterSignIn)
    if (hook) spawn(hook);
  return okStatus();
}

Result<TokenResp> TwitchAuth::postTokens(const std::string& path,
                                         const std::map<std::string, std::string>& payload) {
  nlohmann::json body = nlohmann::json::object();
  for (auto& [k, v] : payload) body[k] = v;
  auto resp =
      d_.http.postJson(d_.settings.tokenBase + path, body.dump(), {}, d_.settings.tokenLimits);
  if (!resp) return resp.error();
  if (resp->status != 200) return errorf("serveur OAuth : HTTP {}", resp->status);
  auto tok = decodeTokenResp(resp->body, resp->status);
  if (!tok) return tok.error();
  // decodeTokenResp lets a missing token through as empty; refusing it here means a successful
  // result carries a non-empty one.
  if (tok->accessToken.empty()) return Error("jeton d'accès manquant");
  return tok;
}

void TwitchAuth::setAccess(const std::string& token, int64_t expiresIn) {
  // Bounded so that an absurd lifetime cannot overflow the clock.
  constexpr int64_t kMaxLife = int64_t{10} * 365 * 24 * 3600;
  expiresIn = std::clamp<int64_t>(expiresIn, 0, kMaxLife);
  // The 60 s margin renews a token before it lapses: a lifetime of 3600 gives an expiry 3540 s
  // from now. A lifetime of 0 lands 60 s in the past, so the next ensureAccessToken refreshes.
  auto expiry = d_.clock.now() + std::chrono::seconds(expiresIn - 60);
  std::lock_guard lk(oauthMu_);
  accessToken_ = token;
  accessExpiry_ = expiry;
}

Result<std::string> TwitchAuth::ensureAccessToken() {
  uint64_t gen;
  {
    std::lock_guard lk(oauthMu_);
    if (!accessToken_.empty() && d_.clock.now() < accessExpiry_) return accessToken_;
    // Noted before the refresh call so that a disconnect during it shows as a changed number.
    gen = generation_;
  }
  const std::string stored = d_.config.get().oauthRefreshToken;
  if (stored.empty()) return Error("non connecté à Twitch");

  auto tok = postTokens("/oauth/refresh", {{"refreshToken", stored}});
  if (!tok) return tok.error();

  {
    // A disconnect during the call wins: its answer is dropped.
    std::lock_guard lk(oauthMu_);
    if (generation_ != gen) return Error("non connecté à Twitch");
  }
  setAccess(tok->accessToken, tok->expiresIn);

  // An answer without a refresh token, or with the same one, leaves the stored value alone and
  // costs no write.
  if (!tok->refreshToken.empty() && tok->refreshToken != stored) {
    // The old token may be spent already: the new one is kept in memory even
    // when the write fails (logged).
    Status saved;
    (void)d_.config.modify(
        [&](Config& c) {
          // Only replace the token this refresh was made with; a sign-out or
          // a new sign-in in the meantime keeps its own value.
          if (c.oauthRefreshToken != stored) return Status(Error("remplacé entre-temps"));
          c.oauthRefreshToken = tok->refreshToken;
          return okStatus();
        },
        [&](const Config& c) {
          const Config before = d_.config.get();
          // The write's outcome goes into `saved` while the step itself reports success; returning
          // the failure would undo the change in memory.
          saved = saveConfig(c, d_.configPath, d_.cipher, &before);
          return okStatus();
        });
    if (!saved) d_.log.error("Écriture de config.json impossible : {}", saved.error().message());
  }
  return tok->accessToken;
}

void TwitchAuth::disconnectTwitch() {
  {
    // Clearing the state makes a callback still on its way fail, and raising the generation makes
    // a refresh in flight drop its answer.
    std::lock_guard lk(oauthMu_);
    accessToken_.clear();
    accessExpiry_ = {};
    oauthState_.clear();
    ++generation_;
  }
  // Forgotten in memory even when the write fails (logged).
  Status saved;
  (void)d_.config.modify(
      [](Config& c) {
        c.oauthRefreshToken.clear();
        c.keptRefreshToken.clear();  // an unreadable stored token goes too
        c.twitchUserId.clear();
        c.twitchLogin.clear();
        return okStatus();
      },
      [&](const Config& c) {
        const Config before = d_.config.get();
        saved = saveConfig(c, d_.configPath, d_.cipher, &before);
        return okStatus();
      });
  if (!saved) d_.log.error("Écriture de config.json impossible : {}", saved.error().message());
  if (d_.setRelayErr) d_.setRelayErr("");
  d_.log.info(">>> Compte Twitch déconnecté (jetons effacés) — reconnexion possible.");
}

}  // namespace brivo::twitch

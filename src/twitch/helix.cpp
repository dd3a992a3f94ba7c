/*
 * Reads account data from the Helix API: the token's user, the stream key, a page of followers and
 * the subscription total. The three TwitchAuth fetches that call it follow the same path: obtain
 * an access token, which may itself cost a refresh call, read the stored user id, go through
 * helixGet, then check the shape of the JSON before taking values from it. An error at one step is
 * returned at once; nothing here retries a call or keeps an answer.
 */
#include "twitch/helix.h"

#include "common/json_number.h"

namespace brivo::twitch {
namespace {

// The `data` array of a Helix answer; absent or null reads as empty.
Result<nlohmann::json> dataArray(const nlohmann::json& j) {
  // Keeps a wrong shape apart from an empty answer: `[]` is an error, while `{}` and
  // `{"data":null}` both give an empty list.
  if (!j.is_object()) return Error("réponse Twitch illisible : objet JSON attendu");
  auto it = j.find("data");
  if (it == j.end() || it->is_null()) return nlohmann::json::array();
  if (!it->is_array()) return Error("réponse Twitch illisible : \"data\" n'est pas une liste");
  return *it;
}

// Reads leniently: a non-object, an absent key or a value that is not a string gives "", so a
// numeric id such as 42 reads as empty instead of making get throw.
std::string textMember(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<nlohmann::json> helixGet(const http::Client& http, const TwitchSettings& s,
                                const std::string& token, const std::string& address) {
  auto resp = http.get(address, {{"Authorization", "Bearer " + token}, {"Client-Id", s.clientId}},
                       s.helixLimits);
  if (!resp) return resp.error();
  // A 401 ends here like any other status: the token is not refreshed and the call is not
  // repeated.
  if (resp->status != 200) return errorf("Twitch API HTTP {}", resp->status);
  // An answer may carry the stream key: the parser's message, which quotes
  // what it last read, never goes into an error.
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  // Parsing runs with exceptions off, so a failure shows only as a discarded value and has to be
  // tested before use.
  if (j.is_discarded()) return errorf("réponse Twitch illisible (HTTP {})", resp->status);
  return j;
}

Result<TwitchUser> fetchTwitchUser(const http::Client& http, const TwitchSettings& s,
                                   const std::string& token) {
  auto j = helixGet(http, s, token, s.helixBase + "/helix/users");
  if (!j) return j.error();
  auto data = dataArray(*j);
  if (!data) return data.error();
  if (data->empty()) return Error("aucun utilisateur");
  const auto& first = (*data)[0];
  return TwitchUser{textMember(first, "id"), textMember(first, "login")};
}

Result<std::string> TwitchAuth::fetchStreamKey() {
  auto token = ensureAccessToken();
  if (!token) return token.error();
  const std::string uid = d_.config.get().twitchUserId;
  // Checked before the call because the query would otherwise name no broadcaster. handleOAuthCode
  // stores the id at sign-in and disconnectTwitch clears it.
  if (uid.empty()) return Error("identifiant Twitch manquant");
  auto j = helixGet(
      d_.http, d_.settings, *token,
      d_.settings.helixBase + "/helix/streams/key?broadcaster_id=" + http::queryEscape(uid));
  if (!j) return j.error();
  auto data = dataArray(*j);
  if (!data) return data.error();
  std::string key = data->empty() ? "" : textMember((*data)[0], "stream_key");
  // One test covers an empty list, a missing member and an empty string.
  if (key.empty()) return Error("clé de stream vide");
  return key;
}

Result<std::vector<Follower>> TwitchAuth::fetchFollowers() {
  auto token = ensureAccessToken();
  if (!token) return token.error();
  const std::string uid = d_.config.get().twitchUserId;
  if (uid.empty()) return Error("identifiant Twitch manquant");
  auto j = helixGet(d_.http, d_.settings, *token,
                    d_.settings.helixBase + "/helix/channels/followers?first=20&broadcaster_id=" +
                        http::queryEscape(uid));
  if (!j) return j.error();
  auto data = dataArray(*j);
  if (!data) return data.error();
  std::vector<Follower> out;
  for (const auto& f : *data)
    out.push_back(Follower{textMember(f, "user_name"), textMember(f, "followed_at")});
  return out;
}

Result<int64_t> TwitchAuth::fetchSubscriptionTotal() {
  auto token = ensureAccessToken();
  if (!token) return token.error();
  const std::string uid = d_.config.get().twitchUserId;
  if (uid.empty()) return Error("identifiant Twitch manquant");
  auto j = helixGet(d_.http, d_.settings, *token,
                    d_.settings.helixBase +
                        "/helix/subscriptions?first=1&broadcaster_id=" + http::queryEscape(uid));
  if (!j) return j.error();
  if (!j->is_object()) return Error("réponse Twitch illisible : objet JSON attendu");
  auto it = j->find("total");
  // No total counts as zero subscriptions, not as an error.
  if (it == j->end() || it->is_null()) return int64_t{0};
  // Floats are turned away before the conversion, so 12.0 is an error although its value is whole.
  auto total = it->is_number_float() ? std::nullopt : jsonInteger<int64_t>(*it);
  if (!total) return Error("réponse Twitch illisible : \"total\" n'est pas un entier");
  return *total;
}

std::function<Result<std::string>()> TwitchAuth::streamKeyProvider() {
  // Captures `this`, so the TwitchAuth must outlive the returned function.
  return [this] { return fetchStreamKey(); };
}

}  // namespace brivo::twitch

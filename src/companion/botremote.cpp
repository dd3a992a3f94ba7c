#include "companion/botremote.h"

#include <cstdlib>

#include "common/json_number.h"

namespace brivo::companion {
namespace {

// Zero value for absent or null members; a present member must have the
// right type (get<T> throws otherwise).
template <typename T>
void member(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out = T{};
    return;
  }
  if constexpr (JsonInt<T>) {
    auto n = jsonInteger<T>(*it);
    if (!n)
      throw nlohmann::json::type_error::create(302, std::string("entier attendu : ") + key, &j);
    out = *n;
  } else {
    out = it->template get<T>();
  }
}

void requireObject(const nlohmann::json& j, const char* what) {
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, std::string(what) + " : objet JSON attendu", &j);
}

}  // namespace

std::string botAPIBase(std::string_view fallback) {
  const char* v = std::getenv("BRIVO_API");
  if (v && *v) return v;
  return std::string(fallback);
}

void to_json(nlohmann::json& j, const BotCommand& c) {
  j = {{"trigger", c.trigger}, {"response", c.response}, {"modOnly", c.modOnly}};
}
void from_json(const nlohmann::json& j, BotCommand& c) {
  requireObject(j, "commande");
  member(j, "trigger", c.trigger);
  member(j, "response", c.response);
  member(j, "modOnly", c.modOnly);
}
void to_json(nlohmann::json& j, const BotTimer& t) {
  j = {{"message", t.message}, {"minutes", t.minutes}, {"minLines", t.minLines}};
}
void from_json(const nlohmann::json& j, BotTimer& t) {
  requireObject(j, "minuteur");
  member(j, "message", t.message);
  member(j, "minutes", t.minutes);
  member(j, "minLines", t.minLines);
}

void to_json(nlohmann::json& j, const ServerBotConfig& s) {
  j = nlohmann::json::object();
  j["commandsEnabled"] = s.commandsEnabled;
  j["commands"] = s.commands;
  j["timersEnabled"] = s.timersEnabled;
  j["timers"] = s.timers;
  j["modEnabled"] = s.modEnabled;
  j["blockLinks"] = s.blockLinks;
  j["bannedWords"] = s.bannedWords;
  j["timeoutSec"] = s.timeoutSec;
  j["exemptSubs"] = s.exemptSubs;
  j["exemptVips"] = s.exemptVips;
  j["alertsEnabled"] = s.alertsEnabled;
  j["followAlerts"] = s.followAlerts;
  j["subTemplate"] = s.subTemplate;
  j["resubTemplate"] = s.resubTemplate;
  j["giftTemplate"] = s.giftTemplate;
  j["raidTemplate"] = s.raidTemplate;
  j["followTemplate"] = s.followTemplate;
  j["whisperEnabled"] = s.whisperEnabled;
  j["whisperSubMsg"] = s.whisperSubMsg;
  j["whisperGiftMsg"] = s.whisperGiftMsg;
  j["clipEnabled"] = s.clipEnabled;
  j["clipAccess"] = s.clipAccess;
  j["clipAllowSpam"] = s.clipAllowSpam;
}

void from_json(const nlohmann::json& j, ServerBotConfig& s) {
  requireObject(j, "réglages du bot");
  member(j, "commandsEnabled", s.commandsEnabled);
  member(j, "commands", s.commands);
  member(j, "timersEnabled", s.timersEnabled);
  member(j, "timers", s.timers);
  member(j, "modEnabled", s.modEnabled);
  member(j, "blockLinks", s.blockLinks);
  member(j, "bannedWords", s.bannedWords);
  member(j, "timeoutSec", s.timeoutSec);
  member(j, "exemptSubs", s.exemptSubs);
  member(j, "exemptVips", s.exemptVips);
  member(j, "alertsEnabled", s.alertsEnabled);
  member(j, "followAlerts", s.followAlerts);
  member(j, "subTemplate", s.subTemplate);
  member(j, "resubTemplate", s.resubTemplate);
  member(j, "giftTemplate", s.giftTemplate);
  member(j, "raidTemplate", s.raidTemplate);
  member(j, "followTemplate", s.followTemplate);
  member(j, "whisperEnabled", s.whisperEnabled);
  member(j, "whisperSubMsg", s.whisperSubMsg);
  member(j, "whisperGiftMsg", s.whisperGiftMsg);
  member(j, "clipEnabled", s.clipEnabled);
  member(j, "clipAccess", s.clipAccess);
  member(j, "clipAllowSpam", s.clipAllowSpam);
}

Result<ServerBotConfig> serverBotConfigFromJson(const nlohmann::json& j) {
  try {
    return j.get<ServerBotConfig>();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("réglages du bot illisibles : ") + e.what());
  }
}

Result<ServerBotConfig> toServerPart(const nlohmann::json& settings) {
  return serverBotConfigFromJson(settings);
}

void applyServerPart(nlohmann::json& settings, const ServerBotConfig& sub) {
  if (!settings.is_object()) settings = nlohmann::json::object();
  nlohmann::json part = sub;
  for (auto& [k, v] : part.items()) settings[k] = v;
}

BotRemote::BotRemote(BotRemoteDeps deps) : d_(std::move(deps)) {}

Result<BotRemote::Reply> BotRemote::remotePost(const std::string& path,
                                               nlohmann::json payload) const {
  if (!payload.is_object()) payload = nlohmann::json::object();
  // Credentials last, so a payload member can never stand in for them.
  if (d_.credentials.present()) d_.credentials.addTo(payload);
  // nlohmann's object keeps its members sorted: the body lists keys in
  // alphabetical order.
  http::Limits limits{std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteTimeout),
                      kRemoteMaxBody, true};
  auto resp = d_.http.postJson(d_.base + path, payload.dump(), {}, limits);
  if (!resp) return resp.error();
  return Reply{resp->status, std::move(resp->body)};
}

void BotRemote::brivobotSay(const std::string& text) const {
  auto r = remotePost("/api/say", {{"message", text}});
  if (!r) {
    d_.log.warn("BrivoBot : message non envoyé (serveur injoignable : {})", r.error().message());
    return;
  }
  if (r->status >= 300) d_.log.warn("BrivoBot : message refusé (HTTP {} : {})", r->status, r->body);
}

void BotRemote::registerChannel() const {
  if (!d_.credentials.present()) return;
  Config c = d_.config.get();
  if (c.twitchLogin.empty() || c.twitchUserId.empty()) return;
  auto r = remotePost("/api/register",
                      {{"channelLogin", c.twitchLogin}, {"channelUserId", c.twitchUserId}});
  if (!r) {
    d_.log.warn("BrivoBot : enregistrement de la chaîne impossible ({})", r.error().message());
    return;
  }
  if (r->status < 300)
    d_.log.info("BrivoBot : chaîne #{} enregistrée sur le serveur.", c.twitchLogin);
  else
    d_.log.warn("BrivoBot : enregistrement refusé (HTTP {} : {})", r->status, r->body);
}

namespace {

// The body of a successful call.
Result<std::string> fetchBody(const CompanionService& remote, const std::string& path) {
  auto r = remote.remotePost(path);
  if (!r) return r.error();
  if (r->status < 300) return std::move(r->body);
  return errorf("HTTP {} : {}", r->status, r->body);
}

}  // namespace

Result<std::string> fetchRemoteStats(const CompanionService& remote) {
  return fetchBody(remote, "/api/stats");
}
Result<std::string> fetchRemoteClips(const CompanionService& remote) {
  return fetchBody(remote, "/api/clips");
}

Result<ServerBotConfig> fetchRemoteBotConfig(const CompanionService& remote) {
  auto body = fetchBody(remote, "/api/botconfig");
  if (!body) return body.error();
  try {
    auto j = nlohmann::json::parse(*body);
    if (!j.is_object()) return Error("réglages du bot illisibles : objet JSON attendu");
    auto it = j.find("config");
    if (it == j.end() || it->is_null()) return ServerBotConfig{};
    return serverBotConfigFromJson(*it);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("réglages du bot illisibles : ") + e.what());
  }
}

Status pushRemoteBotConfig(const CompanionService& remote, const ServerBotConfig& sub) {
  auto r = remote.remotePost("/api/botconfig", {{"config", nlohmann::json(sub)}});
  if (!r) return r.error();
  if (r->status < 300) return okStatus();
  return errorf("HTTP {} : {}", r->status, r->body);
}

nlohmann::json BotRemote::remoteBotStatus() {
  std::lock_guard lk(rbsMu_);
  if (rbs_ && d_.clock.now() - rbsAt_ < kStatusCacheTtl) return *rbs_;

  nlohmann::json result = {{"reachable", false}};
  auto r = remotePost("/api/botstatus");
  if (r && r->status == 200) {
    try {
      auto j = nlohmann::json::parse(r->body);
      if (j.is_object()) {
        j["reachable"] = true;
        result = std::move(j);
      }
    } catch (const nlohmann::json::exception&) {
    }
  } else if (r) {
    result["error"] = fmt::format("HTTP {} : {}", r->status, r->body);
  }
  rbs_ = result;
  rbsAt_ = d_.clock.now();
  return result;
}

void BotRemote::invalidateRemoteBotStatus() {
  std::lock_guard lk(rbsMu_);
  rbs_.reset();
}

}  // namespace brivo::companion

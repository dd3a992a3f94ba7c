#include "companion/botremote.h"

#include <cstdlib>

namespace brivo::companion {

std::string botAPIBase(std::string_view fallback) {
  const char* v = std::getenv("BRIVO_API");
  if (v && *v) return v;
  return std::string(fallback);
}

const settings::Fields<BotCommand>& settingsFields(const BotCommand*) {
  static const auto fields = settings::Fields<BotCommand>()
                                 .add("trigger", &BotCommand::trigger)
                                 .add("response", &BotCommand::response)
                                 .add("modOnly", &BotCommand::modOnly);
  return fields;
}

const settings::Fields<BotTimer>& settingsFields(const BotTimer*) {
  static const auto fields = settings::Fields<BotTimer>()
                                 .add("message", &BotTimer::message)
                                 .add("minutes", &BotTimer::minutes)
                                 .add("minLines", &BotTimer::minLines);
  return fields;
}

const settings::Fields<ServerBotConfig>& serverBotFields() {
  using S = ServerBotConfig;
  static const auto fields = settings::Fields<S>()
                                 .add("commandsEnabled", &S::commandsEnabled)
                                 .add("commands", &S::commands)
                                 .add("timersEnabled", &S::timersEnabled)
                                 .add("timers", &S::timers)
                                 .add("modEnabled", &S::modEnabled)
                                 .add("blockLinks", &S::blockLinks)
                                 .add("bannedWords", &S::bannedWords)
                                 .add("timeoutSec", &S::timeoutSec)
                                 .add("exemptSubs", &S::exemptSubs)
                                 .add("exemptVips", &S::exemptVips)
                                 .add("alertsEnabled", &S::alertsEnabled)
                                 .add("followAlerts", &S::followAlerts)
                                 .add("subTemplate", &S::subTemplate)
                                 .add("resubTemplate", &S::resubTemplate)
                                 .add("giftTemplate", &S::giftTemplate)
                                 .add("raidTemplate", &S::raidTemplate)
                                 .add("followTemplate", &S::followTemplate)
                                 .add("whisperEnabled", &S::whisperEnabled)
                                 .add("whisperSubMsg", &S::whisperSubMsg)
                                 .add("whisperGiftMsg", &S::whisperGiftMsg)
                                 .add("clipEnabled", &S::clipEnabled)
                                 .add("clipAccess", &S::clipAccess)
                                 .add("clipAllowSpam", &S::clipAllowSpam);
  return fields;
}

Result<ServerBotConfig> serverBotConfigFromJson(const nlohmann::json& j) {
  ServerBotConfig s;
  if (auto st = serverBotFields().decode(j, s, settings::Decode::Strict); !st)
    return st.error().wrap("réglages du bot illisibles");
  return s;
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
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Error("réglages du bot illisibles : JSON invalide");
  if (!j.is_object()) return Error("réglages du bot illisibles : objet JSON attendu");
  auto it = j.find("config");
  if (it == j.end() || it->is_null()) return ServerBotConfig{};
  return serverBotConfigFromJson(*it);
}

Status pushRemoteBotConfig(const CompanionService& remote, const ServerBotConfig& sub) {
  auto r = remote.remotePost("/api/botconfig",
                             {{"config", nlohmann::json(serverBotFields().toJson(sub))}});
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

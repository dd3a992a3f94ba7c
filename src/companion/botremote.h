#pragma once
// Client of the companion web service: the bot account BrivoBot speaking in
// chat, the 24/7 bot settings, channel registration, statistics, clips and
// the bot status (cached 30 s).
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/result.h"
#include "companion/account.h"
#include "feature/companion.h"
#include "platform/http_client.h"

namespace brivo::companion {

// Built-in address of the companion service.
inline constexpr const char* kDefaultApiBase = "https://api.brivo.app";
// Every call: 6 s in total, answer bodies cut at 1 MiB.
inline constexpr std::chrono::seconds kRemoteTimeout{6};
inline constexpr size_t kRemoteMaxBody = 1u << 20;
inline constexpr std::chrono::seconds kStatusCacheTtl{30};

// $BRIVO_API when set and not empty, otherwise `fallback`.
std::string botAPIBase(std::string_view fallback = kDefaultApiBase);

struct BotCommand {
  std::string trigger;
  std::string response;
  bool modOnly = false;
  bool operator==(const BotCommand&) const = default;
};

struct BotTimer {
  std::string message;
  int minutes = 0;
  int minLines = 0;
  bool operator==(const BotTimer&) const = default;
};

// The 24/7 subset of the bot settings, as the service stores it (same JSON
// keys as bot.json).
struct ServerBotConfig {
  bool commandsEnabled = false;
  std::vector<BotCommand> commands;
  bool timersEnabled = false;
  std::vector<BotTimer> timers;
  bool modEnabled = false;
  bool blockLinks = false;
  std::string bannedWords;
  int timeoutSec = 0;
  bool exemptSubs = false;
  bool exemptVips = false;
  bool alertsEnabled = false;
  bool followAlerts = false;
  std::string subTemplate;
  std::string resubTemplate;
  std::string giftTemplate;
  std::string raidTemplate;
  std::string followTemplate;
  bool whisperEnabled = false;
  std::string whisperSubMsg;
  std::string whisperGiftMsg;
  bool clipEnabled = false;
  std::string clipAccess;
  bool clipAllowSpam = false;
  bool operator==(const ServerBotConfig&) const = default;
};

// Absent or null members read as zero values; a member of the wrong type
// throws nlohmann::json::type_error (callers catch at their edge).
void to_json(nlohmann::json& j, const BotCommand& c);
void from_json(const nlohmann::json& j, BotCommand& c);
void to_json(nlohmann::json& j, const BotTimer& t);
void from_json(const nlohmann::json& j, BotTimer& t);
void to_json(nlohmann::json& j, const ServerBotConfig& s);
void from_json(const nlohmann::json& j, ServerBotConfig& s);

// Decodes a JSON object into a fresh ServerBotConfig.
Result<ServerBotConfig> serverBotConfigFromJson(const nlohmann::json& j);

// The subset of the full bot settings given as JSON (members taken by key).
Result<ServerBotConfig> toServerPart(const nlohmann::json& settings);
// Every member of the subset replaces the settings member of the same key;
// the other members are untouched.
void applyServerPart(nlohmann::json& settings, const ServerBotConfig& sub);

// The same for any settings type with to_json/from_json.
template <typename BotConfig>
Result<ServerBotConfig> toServerPart(const BotConfig& settings) {
  return toServerPart(nlohmann::json(settings));
}
template <typename BotConfig>
Status applyServerPart(BotConfig& settings, const ServerBotConfig& sub) {
  try {
    nlohmann::json j = settings;
    applyServerPart(j, sub);
    settings = j.template get<BotConfig>();
    return okStatus();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("réglages du bot illisibles : ") + e.what());
  }
}

// The typed calls, made through any companion client.
Result<std::string> fetchRemoteStats(const CompanionService& remote);
Result<std::string> fetchRemoteClips(const CompanionService& remote);
Result<ServerBotConfig> fetchRemoteBotConfig(const CompanionService& remote);
Status pushRemoteBotConfig(const CompanionService& remote, const ServerBotConfig& sub);

struct BotRemoteDeps {
  const http::Client& http;
  ConfigStore& config;
  Clock& clock;
  Logger& log;
  Credentials credentials;          // may be empty when none could be stored
  std::string base = botAPIBase();  // request address = base + path
};

class BotRemote : public CompanionService {
 public:
  explicit BotRemote(BotRemoteDeps deps);

  using Reply = CompanionReply;

  const std::string& base() const { return d_.base; }
  bool hasCredentials() const override { return d_.credentials.present(); }

  // POST base+path with the payload plus the account credentials, keys in
  // alphabetical order. No status is an error here.
  Result<Reply> remotePost(const std::string& path,
                           nlohmann::json payload = nlohmann::json::object()) const override;

  // BrivoBot says `text` in the channel; failures are only logged.
  void brivobotSay(const std::string& text) const;
  // Tells the service which channel belongs to this account.
  void registerChannel() const override;
  Result<std::string> fetchRemoteStats() const { return companion::fetchRemoteStats(*this); }
  Result<std::string> fetchRemoteClips() const { return companion::fetchRemoteClips(*this); }
  Result<ServerBotConfig> fetchRemoteBotConfig() const {
    return companion::fetchRemoteBotConfig(*this);
  }
  Status pushRemoteBotConfig(const ServerBotConfig& sub) const {
    return companion::pushRemoteBotConfig(*this, sub);
  }

  // The service's bot status with "reachable", asked at most every 30 s.
  nlohmann::json remoteBotStatus() override;
  void invalidateRemoteBotStatus();

 private:
  BotRemoteDeps d_;
  std::mutex rbsMu_;  // guards rbs_ and rbsAt_; held across the status call
  std::optional<nlohmann::json> rbs_;
  Clock::TimePoint rbsAt_{};
};

}  // namespace brivo::companion

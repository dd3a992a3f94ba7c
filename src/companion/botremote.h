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
#include "common/settings.h"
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
// keys as bot.json). The bot's full settings derive from it.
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

// Field lists (common/settings.h): the service's keys, in bot.json's order.
const settings::Fields<BotCommand>& settingsFields(const BotCommand*);
const settings::Fields<BotTimer>& settingsFields(const BotTimer*);
const settings::Fields<ServerBotConfig>& serverBotFields();

// A JSON object decoded onto a zero ServerBotConfig: absent or null members
// are zero values, a member of the wrong type is an error.
Result<ServerBotConfig> serverBotConfigFromJson(const nlohmann::json& j);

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

#pragma once
// The companion web service as features see it: calls made with this
// installation's account (the companion folder implements it, and builds
// its typed calls such as the bot settings on top of remotePost).
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace brivo {

struct CompanionReply {
  long status = 0;
  std::string body;  // at most 1 MiB, cut without notice
};

class CompanionService {
 public:
  virtual ~CompanionService() = default;

  // This installation has its account credentials.
  virtual bool hasCredentials() const = 0;
  // POST base+path with the payload plus the account credentials. No status
  // is an error here.
  virtual Result<CompanionReply> remotePost(
      const std::string& path, nlohmann::json payload = nlohmann::json::object()) const = 0;
  // Tells the service which channel belongs to this account.
  virtual void registerChannel() const = 0;
  // The service's bot status with "reachable", asked at most every 30 s.
  virtual nlohmann::json remoteBotStatus() = 0;
};

}  // namespace brivo

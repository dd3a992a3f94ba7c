#pragma once
// This installation's account on the companion service: an id and a key drawn
// once from the OS cryptographic source, kept in companion.json with the key
// protected like the other secrets. They are sent with every companion call
// and never logged.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "common/secret.h"

namespace brivo::companion {

inline constexpr const char* kAccountFile = "companion.json";

struct Credentials {
  std::string accountId;   // 32 lowercase hex characters
  std::string accountKey;  // 64 lowercase hex characters, secret
  bool present() const { return !accountId.empty() && !accountKey.empty(); }
  // Adds the members "accountId" and "accountKey" to a request object.
  void addTo(nlohmann::json& body) const;
};

// Fresh random credentials.
Result<Credentials> generateCredentials();

// Reads the credentials of `path`; when the file is missing or unusable,
// draws new ones and writes them (key protected). A key that cannot be
// deciphered leaves the file untouched and gives empty credentials (logged),
// as does a failure to keep a protected copy.
Credentials loadOrCreateCredentials(const std::filesystem::path& path, SecretCipher& cipher,
                                    Logger& log);

}  // namespace brivo::companion

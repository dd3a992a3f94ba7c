#include "companion/account.h"

#include "common/files.h"
#include "platform/crypto.h"

namespace brivo::companion {
namespace {

Result<std::string> randomHex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  if (!platform::randomBytes(raw)) return Error("source aléatoire indisponible");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

void Credentials::addTo(nlohmann::json& body) const {
  body["accountId"] = accountId;
  body["accountKey"] = accountKey;
}

Result<Credentials> generateCredentials() {
  auto id = randomHex(16);
  if (!id) return id.error();
  auto key = randomHex(32);
  if (!key) return key.error();
  return Credentials{*id, *key};
}

Credentials loadOrCreateCredentials(const std::filesystem::path& path, SecretCipher& cipher,
                                    Logger& log) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto j = readJsonFile(path);
    if (!j && !readFile(path)) {
      // Present but unreadable (no access, a folder): it may hold a live
      // account, so it is left as it is.
      log.warn(
          "BrivoBot : identifiants du compte illisibles ({}) : conservés tels quels, BrivoBot "
          "indisponible pour cette session.",
          j.error().message());
      return {};
    }
    if (j) {
      Credentials c;
      std::string sealed;
      jsonGet(*j, "accountId", c.accountId);
      jsonGet(*j, "accountKey", sealed);
      auto key = unprotectString(cipher, sealed);
      if (key) c.accountKey = *key;
      if (key && c.present()) return c;
      if (!key && mayBeSealed(sealed)) {
        // Enciphered with a key that cannot be read now: the file stays as
        // it is, so the account comes back with the key.
        cipher.allowNewKey(false);
        log.warn(
            "BrivoBot : identifiants du compte illisibles ({} : {}) : conservés tels quels, "
            "BrivoBot indisponible pour cette session.",
            path.filename().string(), key.error().message());
        return {};
      }
    }
    log.warn("BrivoBot : identifiants du compte illisibles ({}), nouveaux identifiants créés.",
             path.filename().string());
  }
  auto fresh = generateCredentials();
  if (!fresh) {
    log.error("BrivoBot : identifiants du compte impossibles à créer : {}",
              fresh.error().message());
    return {};
  }
  auto sealed = protectString(cipher, fresh->accountKey);
  if (!sealed) {
    log.error("BrivoBot : protection des identifiants impossible : {}", sealed.error().message());
    return {};
  }
  nlohmann::json j = nlohmann::json::object();
  j["accountId"] = fresh->accountId;
  j["accountKey"] = *sealed;
  if (auto s = writeJsonFile(path, j); !s) {
    log.error("BrivoBot : écriture de {} impossible : {}", path.filename().string(),
              s.error().message());
    return {};
  }
  return *fresh;
}

}  // namespace brivo::companion

#pragma once
// AES-256-GCM with a per-user 32-byte key kept outside the data directory
// (mode 0600). Sealed form: 12-byte nonce, ciphertext, 16-byte tag.
#include <atomic>
#include <filesystem>

#include "common/log.h"
#include "common/secret.h"

namespace brivo::platform {

// A key file of the wrong size is refused, never replaced unless asked
// (replaceKey sets it aside as secret.key.illisible); one readable by other
// users is narrowed to 0600 (with a warning) or refused.
class KeyFileCipher : public SecretCipher {
 public:
  explicit KeyFileCipher(std::filesystem::path keyFile, LoggerPtr log = nullptr)
      : keyFile_(std::move(keyFile)), log_(log ? std::move(log) : makeNullLogger()) {}
  Result<std::string> seal(std::string_view plain) override;
  Result<std::string> open(std::string_view sealed) override;
  void allowNewKey(bool allowed) override { mayCreate_.store(allowed); }
  Readiness readiness() override;
  Status replaceKey() override;
  const std::filesystem::path& keyFile() const { return keyFile_; }
  bool keyFileExists() const;

 private:
  Result<std::string> loadKey(bool create);
  // A fresh key written to a temporary file (0600) and renamed to the key's
  // name, never over something already there.
  Result<std::string> installKey();
  std::filesystem::path keyFile_;
  LoggerPtr log_;
  std::atomic<bool> mayCreate_{true};
};

// $BRIVO_SECRET_KEY_FILE, else $XDG_CONFIG_HOME/brivo/secret.key, else
// ~/.config/brivo/secret.key.
std::filesystem::path defaultKeyFile();

}  // namespace brivo::platform

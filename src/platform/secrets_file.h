#pragma once
// AES-256-GCM with a per-user 32-byte key kept outside the data directory
// (mode 0600). Sealed form: 12-byte nonce, ciphertext, 16-byte tag.
#include <filesystem>

#include "common/secret.h"

namespace brivo::platform {

class KeyFileCipher : public SecretCipher {
 public:
  explicit KeyFileCipher(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}
  Result<std::string> seal(std::string_view plain) override;
  Result<std::string> open(std::string_view sealed) override;
  const std::filesystem::path& keyFile() const { return keyFile_; }

 private:
  Result<std::string> loadKey(bool create);
  std::filesystem::path keyFile_;
};

// $BRIVO_SECRET_KEY_FILE, else $XDG_CONFIG_HOME/brivo/secret.key, else
// ~/.config/brivo/secret.key.
std::filesystem::path defaultKeyFile();

}  // namespace brivo::platform

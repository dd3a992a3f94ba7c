#pragma once
// Windows: secrets enciphered by the system for the current user account
// (DPAPI), with an entropy value of Brivo's own. No key file to keep.
#include "common/secret.h"

namespace brivo::platform {

class DpapiCipher : public SecretCipher {
 public:
  Result<std::string> seal(std::string_view plain) override;
  Result<std::string> open(std::string_view sealed) override;
};

}  // namespace brivo::platform

#include "common/secret.h"

#include "common/strings.h"

namespace brivo {

Result<std::string> protectString(SecretCipher& c, std::string_view text) {
  if (text.empty()) return std::string();
  auto sealed = c.seal(text);
  if (!sealed) return sealed.error();
  return std::string(kProtectedPrefix) + base64Encode(*sealed);
}

bool mayBeSealed(std::string_view text) {
  if (!startsWith(text, kProtectedPrefix)) return false;
  std::string raw;
  return base64Decode(text.substr(kProtectedPrefix.size()), raw) && raw.size() >= 28;
}

Result<std::string> unprotectString(SecretCipher& c, std::string_view text) {
  if (!startsWith(text, kProtectedPrefix)) return std::string(text);
  std::string raw;
  if (!base64Decode(text.substr(kProtectedPrefix.size()), raw))
    return Error("base64 : données illisibles");
  if (raw.empty()) return std::string();
  return c.open(raw);
}

}  // namespace brivo

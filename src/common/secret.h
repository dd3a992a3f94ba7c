#pragma once
// At-rest protection of secrets (stream key, refresh tokens). The stored form
// is "dpapi:" + Base64 of ciphertext bound to the current user; a text without
// the prefix is taken as typed in clear.
#include <string>
#include <string_view>

#include "common/result.h"

namespace brivo {

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

class SecretCipher {
 public:
  virtual ~SecretCipher() = default;
  // Enciphers raw bytes (no prefix, no Base64).
  virtual Result<std::string> seal(std::string_view plain) = 0;
  virtual Result<std::string> open(std::string_view sealed) = 0;
  // False while secrets stored on disk depend on a key that cannot be read
  // now: no new key may then be made in its place (a key that comes back
  // must still open them). Ciphers without a key of their own ignore it.
  virtual void allowNewKey(bool allowed) {}

  // Whether a new value can be sealed now: ok, or why not. `lostKey` says
  // the key itself is missing or damaged while secrets depend on it, so
  // only replaceKey() can let new values be sealed.
  struct Readiness {
    Status status;
    bool lostKey = false;
  };
  virtual Readiness readiness() { return {}; }
  // Makes a new key in place of a lost or damaged one. Whatever stood under
  // the key's name is set aside, never deleted; secrets sealed by the old
  // key stay unreadable by the new one.
  virtual Status replaceKey() { return Error("pas de clé de chiffrement à remplacer"); }
};

// "" -> ""; otherwise "dpapi:" + Base64(seal(text)).
Result<std::string> protectString(SecretCipher& c, std::string_view text);
// Text without the prefix is returned unchanged; Base64 or deciphering errors
// are returned.
Result<std::string> unprotectString(SecretCipher& c, std::string_view text);

// True when `text` has the protected prefix and enough bytes to be a value
// enciphered by some key (nonce and tag at least): such a text may become
// readable again and must not be thrown away; a shorter one is damaged.
bool mayBeSealed(std::string_view text);

}  // namespace brivo

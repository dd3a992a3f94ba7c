// Randomness and SHA-256 on BCrypt (CNG).
#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "platform/crypto.h"

namespace brivo::platform {

bool randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(out.size(), ULONG_MAX));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    out = out.subspan(n);
  }
  return true;
}

struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  void reset() {
    if (hash) BCryptDestroyHash(hash);
    hash = nullptr;
    // The object buffer is managed by the system (Windows 7 and later).
    ok = alg && BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&s_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    s_->alg = nullptr;
  s_->reset();
}

Sha256::~Sha256() {
  if (s_->hash) BCryptDestroyHash(s_->hash);
  if (s_->alg) BCryptCloseAlgorithmProvider(s_->alg, 0);
}

bool Sha256::ok() const { return s_->ok; }

void Sha256::update(std::span<const std::uint8_t> data) {
  while (s_->ok && !data.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), ULONG_MAX));
    s_->ok = BCRYPT_SUCCESS(BCryptHashData(s_->hash, const_cast<PUCHAR>(data.data()), n, 0));
    data = data.subspan(n);
  }
}

std::string Sha256::hexDigest() {
  std::string hex;
  UCHAR md[32];
  if (s_->ok && BCRYPT_SUCCESS(BCryptFinishHash(s_->hash, md, sizeof md, 0))) {
    static const char* digits = "0123456789abcdef";
    for (UCHAR b : md) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
  }
  s_->reset();
  return hex;
}

}  // namespace brivo::platform

// Randomness and SHA-256 on OpenSSL.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/crypto.h"

namespace brivo::platform {

bool randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    int n = static_cast<int>(std::min<size_t>(out.size(), INT_MAX));
    if (RAND_bytes(out.data(), n) != 1) return false;
    out = out.subspan(size_t(n));
  }
  return true;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  void reset() { ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1; }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  s_->reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(s_->ctx); }

bool Sha256::ok() const { return s_->ok; }

void Sha256::update(std::span<const std::uint8_t> data) {
  if (s_->ok && !data.empty()) s_->ok = EVP_DigestUpdate(s_->ctx, data.data(), data.size()) == 1;
}

std::string Sha256::hexDigest() {
  std::string hex;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (s_->ok && EVP_DigestFinal_ex(s_->ctx, md, &len) == 1) {
    static const char* digits = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      hex += digits[md[i] >> 4];
      hex += digits[md[i] & 15];
    }
  }
  s_->reset();
  return hex;
}

}  // namespace brivo::platform

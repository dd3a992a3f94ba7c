// Signature checks on BCrypt (CNG).
#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include <vector>

#include "platform/signature.h"

namespace brivo::platform {

namespace {

struct Alg {
  BCRYPT_ALG_HANDLE h = nullptr;
  explicit Alg(LPCWSTR id) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, id, nullptr, 0))) h = nullptr;
  }
  ~Alg() {
    if (h) BCryptCloseAlgorithmProvider(h, 0);
  }
};

struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~Key() {
    if (h) BCryptDestroyKey(h);
  }
};

bool sha256(std::span<const std::uint8_t> data, std::uint8_t (&out)[32]) {
  Alg alg(BCRYPT_SHA256_ALGORITHM);
  if (!alg.h) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg.h, &hash, nullptr, 0, nullptr, 0, 0))) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < data.size()) {
    ULONG n = ULONG(std::min<size_t>(data.size() - done, 1u << 30));
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data.data() + done), n, 0));
    done += n;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out, 32, 0));
  BCryptDestroyHash(hash);
  return ok;
}

}  // namespace

Status verifyEcdsaP256(std::span<const std::uint8_t> publicPoint,
                       std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> derSignature) {
  if (publicPoint.size() != kP256PointSize || publicPoint[0] != 0x04)
    return errorf("clé publique invalide");
  auto raw = ecdsaDerToRaw(derSignature);
  if (!raw) return errorf("signature invalide");
  Alg alg(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!alg.h) return errorf("vérification de signature impossible");
  std::vector<std::uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  auto* head = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
  head->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  head->cbKey = 32;
  std::copy(publicPoint.begin() + 1, publicPoint.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB));
  Key key;
  if (!BCRYPT_SUCCESS(BCryptImportKeyPair(alg.h, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.h,
                                          blob.data(), ULONG(blob.size()), 0)))
    return errorf("clé publique invalide");
  std::uint8_t digest[32];
  if (!sha256(data, digest)) return errorf("vérification de signature impossible");
  if (!BCRYPT_SUCCESS(
          BCryptVerifySignature(key.h, nullptr, digest, 32, raw->data(), ULONG(raw->size()), 0)))
    return errorf("signature invalide");
  return {};
}

}  // namespace brivo::platform

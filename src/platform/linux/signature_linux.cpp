// Signature checks on OpenSSL.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "platform/signature.h"

namespace brivo::platform {

Status verifyEcdsaP256(std::span<const std::uint8_t> publicPoint,
                       std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> derSignature) {
  if (publicPoint.size() != kP256PointSize || publicPoint[0] != 0x04)
    return errorf("clé publique invalide");
  // SubjectPublicKeyInfo of an id-ecPublicKey on prime256v1, then the point.
  static const std::uint8_t kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  std::vector<std::uint8_t> spki(std::begin(kPrefix), std::end(kPrefix));
  spki.insert(spki.end(), publicPoint.begin(), publicPoint.end());
  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, long(spki.size())), EVP_PKEY_free);
  if (!key) return errorf("clé publique invalide");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return errorf("vérification de signature impossible");
  int r = EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), data.data(),
                           data.size());
  if (r != 1) return errorf("signature invalide");
  return {};
}

}  // namespace brivo::platform

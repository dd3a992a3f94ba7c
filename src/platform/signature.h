#pragma once
// Detached signatures of release files: ECDSA on the P-256 curve over the
// SHA-256 of the file (Linux: OpenSSL, Windows: BCrypt). The signature is
// the DER sequence of r and s, as `openssl dgst -sha256 -sign` writes it;
// the public key is its uncompressed point (0x04, X, Y: 65 bytes).
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/result.h"

namespace brivo::platform {

inline constexpr size_t kP256PointSize = 65;

// Ok when `derSignature` is a valid signature of `data` by the holder of
// the private half of `publicPoint`; an error ("signature invalide", or
// the reason the check could not run) otherwise.
Status verifyEcdsaP256(std::span<const std::uint8_t> publicPoint,
                       std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> derSignature);

// r and s of a DER signature as two 32-byte big-endian numbers (r then s),
// the form CNG verifies; nothing when the encoding is not a strict
// SEQUENCE of two positive INTEGERs of at most 32 significant bytes.
std::optional<std::array<std::uint8_t, 64>> ecdsaDerToRaw(std::span<const std::uint8_t> der);

}  // namespace brivo::platform

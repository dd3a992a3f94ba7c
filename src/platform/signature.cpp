#include "platform/signature.h"

namespace brivo::platform {

namespace {

// One DER length at `pos` (short form, or long form of one byte: a P-256
// signature is never longer than 72 bytes).
bool readLength(std::span<const std::uint8_t> in, size_t& pos, size_t& len) {
  if (pos >= in.size()) return false;
  std::uint8_t b = in[pos++];
  if (b < 0x80) {
    len = b;
    return true;
  }
  if (b != 0x81 || pos >= in.size()) return false;
  len = in[pos++];
  return len >= 0x80;  // the long form only where the short one cannot serve
}

// One INTEGER into `out` (32 bytes, right-aligned).
bool readInteger(std::span<const std::uint8_t> in, size_t& pos, std::uint8_t* out) {
  if (pos >= in.size() || in[pos++] != 0x02) return false;
  size_t len = 0;
  if (!readLength(in, pos, len) || len == 0 || len > in.size() - pos) return false;
  auto v = in.subspan(pos, len);
  pos += len;
  if (v[0] & 0x80) return false;                                  // negative
  if (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) return false;  // not minimal
  if (v[0] == 0) v = v.subspan(1);
  if (v.size() > 32) return false;
  for (size_t i = 0; i < 32 - v.size(); ++i) out[i] = 0;
  for (size_t i = 0; i < v.size(); ++i) out[32 - v.size() + i] = v[i];
  return true;
}

}  // namespace

std::optional<std::array<std::uint8_t, 64>> ecdsaDerToRaw(std::span<const std::uint8_t> der) {
  size_t pos = 0;
  if (der.empty() || der[pos++] != 0x30) return std::nullopt;
  size_t len = 0;
  if (!readLength(der, pos, len) || len != der.size() - pos) return std::nullopt;
  std::array<std::uint8_t, 64> raw{};
  if (!readInteger(der, pos, raw.data()) || !readInteger(der, pos, raw.data() + 32))
    return std::nullopt;
  if (pos != der.size()) return std::nullopt;
  return raw;
}

}  // namespace brivo::platform

#include "demo/snappy.h"

#include <cstring>

#include "demo/wire.h"

namespace brivo::demo {

Status snappyUncompress(std::span<const uint8_t> in, std::string& out, size_t maxOut) {
  size_t pos = 0;
  uint64_t want = 0;
  if (!readVarint(in, pos, want, 5)) return Error("snappy : longueur illisible");
  if (want > maxOut || want > snappyOutputBound(in.size()))
    return errorf("snappy : longueur annoncée trop grande ({} octets)", want);
  out.resize(size_t(want));
  char* dst = out.data();
  size_t len = 0;
  while (pos < in.size()) {
    uint8_t tag = in[pos++];
    size_t n = 0, offset = 0;
    switch (tag & 3) {
      case 0: {  // literal
        n = tag >> 2;
        if (n >= 60) {
          size_t extra = n - 59;
          if (in.size() - pos < extra) return Error("snappy : littéral tronqué");
          n = 0;
          for (size_t i = 0; i < extra; ++i) n |= size_t(in[pos + i]) << (8 * i);
          pos += extra;
        }
        n += 1;
        if (in.size() - pos < n || want - len < n) return Error("snappy : littéral hors limites");
        std::memcpy(dst + len, in.data() + pos, n);
        pos += n;
        len += n;
        continue;
      }
      case 1:
        if (pos >= in.size()) return Error("snappy : copie tronquée");
        n = 4 + ((tag >> 2) & 7);
        offset = (size_t(tag >> 5) << 8) | in[pos++];
        break;
      case 2:
        if (in.size() - pos < 2) return Error("snappy : copie tronquée");
        n = 1 + (tag >> 2);
        offset = in[pos] | (size_t(in[pos + 1]) << 8);
        pos += 2;
        break;
      default:
        if (in.size() - pos < 4) return Error("snappy : copie tronquée");
        n = 1 + (tag >> 2);
        offset = in[pos] | (size_t(in[pos + 1]) << 8) | (size_t(in[pos + 2]) << 16) |
                 (size_t(in[pos + 3]) << 24);
        pos += 4;
        break;
    }
    if (offset == 0 || offset > len || want - len < n) return Error("snappy : copie hors limites");
    // Copies may overlap their own output (runs): byte by byte then.
    const char* src = dst + len - offset;
    if (offset >= n) {
      std::memcpy(dst + len, src, n);
    } else {
      for (size_t i = 0; i < n; ++i) dst[len + i] = src[i];
    }
    len += n;
  }
  if (len != want) return Error("snappy : bloc incomplet");
  return okStatus();
}

}  // namespace brivo::demo

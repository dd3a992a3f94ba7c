#include "platform/crypto.h"

#include <fstream>
#include <vector>

namespace brivo::platform {

Result<std::string> sha256FileHex(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return errorf("ouverture de {} impossible", p.string());
  Sha256 h;
  if (!h.ok()) return Error("SHA-256 indisponible");
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    if (in.gcount() > 0) h.update(std::string_view(buf.data(), size_t(in.gcount())));
  }
  if (in.bad()) return errorf("lecture de {} impossible", p.string());
  return h.hexDigest();
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace brivo::platform

#include "hud/token.h"

#include <array>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "platform/crypto.h"

namespace brivo::hud {

RandomBytes systemRandom() {
  return [](std::span<uint8_t> out) { return platform::randomBytes(out); };
}

Result<std::string> makeGsiToken(const RandomBytes& rnd) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";  // 62
  std::string out;
  std::array<uint8_t, 64> buf{};
  while (out.size() < kTokenLength) {
    if (!rnd(buf)) return Error("génération du jeton GSI : source aléatoire indisponible");
    for (uint8_t b : buf) {
      if (b >= 248) continue;  // 248 = 4 * 62: keeps every letter equally likely
      out += kAlphabet[b % 62];
      if (out.size() == kTokenLength) break;
    }
  }
  return out;
}

bool validGsiToken(const std::string& t) {
  if (t.size() < 8 || t.size() > 64) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Result<std::string> loadOrCreateGsiToken(const std::filesystem::path& path, const RandomBytes& rnd,
                                         Logger& log) {
  if (auto j = readJsonFile(path); j) {
    std::string t;
    jsonGet(*j, "gsiToken", t);
    if (validGsiToken(t)) return t;
    log.warn("HUD : {} invalide : nouveau jeton GSI.", path.filename().string());
  }
  auto t = makeGsiToken(rnd);
  if (!t) return t.error();
  nlohmann::json j = {{"gsiToken", *t}};
  if (auto s = writeFileAtomic(path, j.dump(2) + "\n", 0600); !s)
    log.warn("HUD : écriture du jeton GSI impossible : {}", s.error().message());
  return t;
}

}  // namespace brivo::hud

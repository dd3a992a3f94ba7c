#pragma once
// The token shared with the game's state integration. Each installation
// draws its own at first start and keeps it in gsi_token.json in the data
// folder ({"gsiToken": "..."}); the same value goes into the GSI file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "common/log.h"
#include "common/result.h"

namespace brivo::hud {

inline constexpr const char* kTokenFileName = "gsi_token.json";
inline constexpr size_t kTokenLength = 20;

// Fills the buffer with random bytes; false on failure.
using RandomBytes = std::function<bool(std::span<uint8_t>)>;
RandomBytes systemRandom();  // platform::randomBytes

// kTokenLength letters and digits from random bytes (unbiased).
Result<std::string> makeGsiToken(const RandomBytes& rnd);
// A stored token must be 8 to 64 letters or digits.
bool validGsiToken(const std::string& t);

// Reads the token from `path`; when missing or invalid, draws a new one and
// writes it (mode 0600). A failed write is logged; the new token is still
// used for this run.
Result<std::string> loadOrCreateGsiToken(const std::filesystem::path& path, const RandomBytes& rnd,
                                         Logger& log);

}  // namespace brivo::hud

/*
 * Draws an ingest key from a random source passed in as a function, and tests what a publisher
 * sent against that key. Drawing rejects the bytes that would make the modulo uneven. Testing
 * gathers the places where a client may put the key and compares them all before answering.
 */
#include "relay/ingest_key.h"

#include <array>
#include <string_view>

#include "platform/crypto.h"

namespace brivo::relay {

RandomFill systemRandomFill() {
  return [](std::span<std::uint8_t> out) { return platform::randomBytes(out); };
}

Result<std::string> makeIngestKey(const RandomFill& rnd) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";  // 62
  std::string out = kIngestKeyPrefix;
  const std::size_t want = out.size() + kIngestKeyRandomChars;
  // One fill usually does, as 24 characters are needed; unused bytes are dropped.
  std::array<std::uint8_t, 64> buf{};
  // A generator that keeps giving only rejected bytes is broken: give up.
  for (int rounds = 0; out.size() < want; ++rounds) {
    if (rounds == 64 || !rnd(buf)) return Error("clé d'ingest : source aléatoire indisponible");
    for (std::uint8_t b : buf) {
      if (b >= 248) continue;  // 248 = 4 * 62: every character equally likely
      out += kAlphabet[b % 62];
      if (out.size() == want) break;
    }
  }
  return out;
}

namespace {

// Without a '?', find gives npos and substr returns the whole view.
std::string_view beforeQuery(std::string_view s) { return s.substr(0, s.find('?')); }

}  // namespace

rtmp::StreamNameCheck checkIngestKey(const std::string& key, const std::string& app,
                                     const std::string& streamName) {
  if (key.empty()) return rtmp::StreamNameCheck::free;
  std::string_view name = streamName;
  std::string_view inApp;
  // "live/abc" gives "abc"; without a slash inApp stays empty, which cannot equal the non-empty
  // key.
  if (auto slash = app.find('/'); slash != std::string::npos)
    inApp = std::string_view(app).substr(slash + 1);
  // Every candidate is compared, whichever matches.
  bool match = false;
  for (std::string_view c : {name, beforeQuery(name), inApp, beforeQuery(inApp)})
    match |= platform::constantTimeEqual(c, key);
  return match ? rtmp::StreamNameCheck::allowed : rtmp::StreamNameCheck::refused;
}

}  // namespace brivo::relay

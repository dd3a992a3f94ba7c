// Twitch IRC line parsers on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "twitch/irc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto tags = brivo::twitch::parseTags(line);
  (void)tags;
  if (auto m = brivo::twitch::parsePrivmsg(line)) {
    // Accepted lines always carry a text and a display name fallback.
    if (m->text.empty()) __builtin_trap();
    if (m->display.empty() && !m->login.empty()) __builtin_trap();
  }
  if (auto e = brivo::twitch::parseUsernotice(line)) {
    if (e->kind == "subgift" && e->count == 0) __builtin_trap();
  }
  (void)brivo::twitch::ircInt(line);
  return 0;
}

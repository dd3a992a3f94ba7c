#pragma once
// Names of the keys that can open the CS2 console, and their scan codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brivo::hud {

// Scan code for a key name: "sc:" + 1-4 hex digits (1..255), or a known name.
std::optional<uint32_t> consoleKeyScan(std::string_view name);
// Normalised form kept in the options: "sc:" + lower-case hex without leading
// zeros, a known name as it is, anything else "grave".
std::string validConsoleKey(std::string_view v);

}  // namespace brivo::hud

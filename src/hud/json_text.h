#pragma once
// JSON text helpers shared by the HUD's units: a nesting check run before
// any body is decoded, and an encoder that never throws.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brivo::hud {

using json = nlohmann::json;

// Deepest nesting of arrays and objects accepted in a body: the encoder
// recurses, so a hostile depth would exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 128;
// True when the nesting of `text` (strings skipped) stays within `max`.
bool jsonDepthWithin(std::string_view text, size_t max);

// Compact JSON that never throws (invalid UTF-8 is replaced); empty when the
// value cannot be encoded.
std::string dumpJson(const json& j, int indent = -1);

}  // namespace brivo::hud

#pragma once
// HUD options, map veto and manual series: defaults and the sanitising rules
// applied to every submitted or restored set. Pure functions.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brivo::hud {

using json = nlohmann::json;
// A published options map; never changed in place once shared.
using OptionsPtr = std::shared_ptr<const json>;

// The options of a fresh installation.
json hudDefaultOptions();
// Builds a new map from the known keys only; never fails (null, non-object
// and empty inputs give the fallbacks).
json hudSanitizeOptions(const json& in);
// At most 9 entries of {action, map, pickedBy, score, winner}; entries without
// a map are dropped. `in` must be a list or null.
json hudSanitizeVeto(const json& in);
// {bestOf, wins} when bestOf is a number greater than 1, else null.
json hudSanitizeSeries(const json& in);

// First `max` bytes of `s`, never splitting a UTF-8 character.
std::string cutUtf8(std::string_view s, size_t max);
// Integer value of a JSON number (truncated toward zero, held within
// ±9e15), 0 for anything else.
long long jsonInt(const json& v);

}  // namespace brivo::hud

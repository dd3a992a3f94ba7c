#pragma once
// Files of assets/ built into the program.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivo {

// `name` is the path below assets/, e.g. "control.html" or "hudassets/index.html".
std::optional<std::string_view> asset(std::string_view name);
// Every embedded name starting with `prefix`, sorted.
std::vector<std::string> assetNames(std::string_view prefix = {});

}  // namespace brivo

#pragma once
// The flag images built into the program (assets/flags/, from the
// flag-icons set, MIT licence beside them), served by the control server
// for the rank cards and by the HUD server beside the team names:
// /flags/<code>.svg, and /flags/codes.json listing every code, so a page
// asks only for a flag there is.
#include <string>
#include <string_view>
#include <vector>

#include "web/routes.h"

namespace brivo::web {

// Lower-case letters, digits and "-", one to six of them, then ".svg".
bool isFlagName(std::string_view name);
// The codes of the flags built in ("fr", "gb-eng"...), sorted.
std::vector<std::string> flagCodes();
void registerFlagRoutes(Routes& routes);

}  // namespace brivo::web

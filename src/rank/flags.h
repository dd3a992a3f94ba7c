#pragma once
// The flag images of the rank cards, built into the program (assets/flags/,
// from the flag-icons set, MIT licence beside them): /flags/<code>.svg.
#include <string_view>

#include "web/routes.h"

namespace brivo::rank {

// Lower-case letters, digits and "-", one to six of them, then ".svg".
bool isFlagName(std::string_view name);
void registerFlagRoutes(web::Routes& routes);

}  // namespace brivo::rank

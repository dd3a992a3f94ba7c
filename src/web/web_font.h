#pragma once
// The web font every page names first ("Brivo Sans", built in under
// fonts/): its style sheet and files under /fonts/ of a server.
#include "web/routes.h"

namespace brivo::web {

void registerWebFont(Routes& routes);

}  // namespace brivo::web

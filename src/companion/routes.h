#pragma once
// Control-server routes served from the companion client: /bot/stats,
// /bot/clips and the statistics page /stats (the control server's own
// /open-stats opens that page in the browser).
#include <filesystem>

#include "companion/botremote.h"
#include "web/routes.h"

namespace brivo::companion {

// `dataDir` holds an optional stats.html that replaces the built-in page.
void registerCompanionRoutes(web::Routes& routes, CompanionService& remote,
                             std::filesystem::path dataDir = ".");

}  // namespace brivo::companion

#pragma once
// Control-server routes served from the companion client: /bot/stats,
// /bot/clips, the statistics page /stats and /open-stats.
#include <filesystem>

#include "companion/botremote.h"
#include "control/routes.h"
#include "platform/platform.h"

namespace brivo::companion {

inline constexpr const char* kStatsPageUrl = "http://localhost:7265/stats";

// `dataDir` holds an optional stats.html that replaces the built-in page.
void registerCompanionRoutes(control::Routes& routes, BotRemote& remote,
                             platform::Opener& opener, Logger& log,
                             std::filesystem::path dataDir = ".");

}  // namespace brivo::companion

#pragma once
// The bot's control-server routes: /bot/config, /bot/status, the alert box
// page and its poll, alert sounds and images (upload, list, serve) and test
// alerts.
#include <filesystem>

#include "bot/engine.h"
#include "common/log.h"
#include "companion/botremote.h"
#include "web/routes.h"

namespace brivo::bot {

// Largest accepted upload body.
inline constexpr std::uint64_t kMaxAlertUpload = 26214400;
inline constexpr const char* kSoundsDir = "sounds";
inline constexpr const char* kImagesDir = "alertimages";

struct BotRouteDeps {
  BotEngine& engine;
  CompanionService& remote;
  std::filesystem::path dataDir;  // sounds/, alertimages/, an optional alertbox.html
  LoggerPtr log;
};

void registerBotRoutes(web::Routes& routes, BotRouteDeps deps);

// Sends the 24/7 part of the current settings to the companion service;
// on success the engine no longer waits for it unless a newer save came in
// meanwhile (logged when it waited).
Status pushBotConfig(BotEngine& engine, const CompanionService& remote, Logger& log);

}  // namespace brivo::bot

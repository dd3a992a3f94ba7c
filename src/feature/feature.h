#pragma once
// What a feature is given, and what it gives back: a feature is a folder
// with a class implementing Feature, plus one line in app/features.cpp.
//
// start() runs once, on the main thread, before the local servers listen:
// it registers the feature's routes on either server, subscribes to the chat
// hub, and starts its background work in the task group (never a thread of
// its own). stop() runs once, on the main thread, after both servers and the
// RTMP server have stopped and before the task group is stopped: it writes
// what is pending (settings, state) and returns; the group's stop tokens then
// end the feature's tasks, and the group joins them.
#include <filesystem>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/result.h"
#include "common/status_values.h"
#include "common/task_group.h"
#include "feature/chat.h"
#include "feature/companion.h"
#include "feature/twitch_account.h"
#include "media/packet_sink.h"
#include "platform/http_client.h"
#include "platform/platform.h"

namespace brivo {
class HudAccess;
namespace web {
class Routes;
}

struct FeatureContext {
  std::filesystem::path dataDir;  // every file a feature keeps lives below it
  web::Routes& controlRoutes;     // 127.0.0.1:7265 (panel, browser sources)
  web::Routes& hudRoutes;         // 127.0.0.1:3000 (served when the game has a HUD)
  int controlPort = 7265;
  int hudPort = 3000;
  ChatFeed& chat;  // start() it when the feature needs chat
  TwitchAccount& twitch;
  CompanionService& companion;
  ConfigStore& config;
  std::filesystem::path configPath;  // config.json
  StatusValues& status;
  TaskGroup& tasks;
  const http::Client& http;
  platform::Platform& platform;
  Clock& clock;
  LoggerPtr log;

  // Filled in by a feature's start() for the others and the application:
  // The running HUD, set by the HUD's feature (its add-ons start after it);
  // null while the followed game has no HUD.
  HudAccess* hud = nullptr;
  // Where the relay copies what OBS publishes, before any delay, while
  // highlights are on (set by the highlights; read once every feature has
  // started, before OBS can connect). None: nothing is copied.
  std::shared_ptr<media::PacketSink> published;
};

class Feature {
 public:
  virtual ~Feature() = default;
  // The feature's name in the log ("HUD", "BrivoBot"...).
  virtual std::string name() const = 0;
  // An error is logged and the feature stays off; the others go on.
  virtual Status start(FeatureContext& ctx) = 0;
  virtual void stop() {}
};

using FeaturePtr = std::unique_ptr<Feature>;

}  // namespace brivo

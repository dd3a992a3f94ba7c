#pragma once
// The control server's own routes: pages, status, window, delay, filler
// switch and upload, settings, followed game, browser openers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/task_group.h"
#include "platform/platform.h"
#include "relay/filler.h"
#include "relay/filler_clip.h"
#include "relay/ingest_key.h"
#include "relay/status.h"
#include "web/routes.h"

namespace brivo::control {

// Whole multipart body of a filler upload.
inline constexpr uint64_t kMaxFillerUpload = 536870912;
// Opened by /open-download.
inline constexpr const char* kProductSite = "https://brivo.app";

// What the routes need from the filler clip machinery (relay::FillerService).
struct FillerOps {
  // Renders `source` without text into filler_generated.flv with the
  // configured size and rate and reads it back, under the lock delay-text
  // regenerations take. Nothing is published.
  std::function<relay::BuiltClip(const std::filesystem::path& source)> build;
  // Schedules a regeneration with "Différé de N s" (returns at once).
  std::function<void(int seconds)> regenForDelay;
};

struct CoreDeps {
  std::filesystem::path baseDir;  // data directory: config.json, uploads, page overrides
  ConfigStore* config = nullptr;
  relay::RelayStatus* status = nullptr;
  SecretCipher* secrets = nullptr;
  platform::Opener* opener = nullptr;
  LoggerPtr log;
  int port = 7265;     // this server's port, for the addresses it opens
  int hudPort = 3000;  // the HUD server's, for the panel's HUD frame
  FillerOps filler;
  // Opens the control window; returns when it is closed. Run as a task by
  // /show. Empty: the panel opens in the default browser.
  std::function<void()> openWindow;
  // The companion service's channel registration, run as a task after the
  // settings are saved. Empty: nothing.
  std::function<void()> registerChannel;
  std::string productSite = kProductSite;
  // Draws the ingest keys; empty: the platform's cryptographic generator.
  relay::RandomFill random;
  // The application's task group for the routes' tasks; null: the routes
  // keep their own, joined when they are destroyed.
  brivo::TaskGroup* tasks = nullptr;
};

// Registers "/", "/overlay", "/logo.png", "/favicon.ico", "/status", "/show",
// "/delay", "/dump", "/filler", "/config", "/game", "/filler-upload",
// "/open-download" and "/open-stats". Tasks started by the routes run in deps.tasks, or are
// joined when the routes are destroyed.
void registerCoreRoutes(web::Routes& routes, CoreDeps deps);

// The /status snapshot; "hudPort" tells the panel where the HUD's admin page
// is.
nlohmann::json statusJson(const Config& cfg, const StatusValues& st, int hudPort = 3000);

// Stored name of an uploaded filler source: "filler_source" + the uploaded
// name's extension (letters and digits only), ".bin" without one.
std::string fillerStoredName(const std::string& uploadedName);

// Strict decoding of a /config body onto `base`: an object whose known keys
// have the record's types; absent or null keys keep base's values.
Result<Config> decodeConfigBody(const std::string& body, Config base = {});

}  // namespace brivo::control

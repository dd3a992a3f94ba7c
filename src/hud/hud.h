#pragma once
// The HUD's shared record: match state, round history, options, veto,
// series and title media, all under one lock (hudMu). It ingests game-state
// posts, builds the payload once per change and publishes it on its event
// hub, which offers it to every connected page.
//
// Lock order: the event hub's lock, then hudMu (a new page's first frame is
// built under both), then the OBS client lock, the auto observer's lock and
// the demo cache lock, never the other way. Frames are published after
// hudMu is released. Nothing here holds hudMu across disk or network work.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "hud/options.h"
#include "web/event_hub.h"

namespace brivo::hud {

using JsonPtr = std::shared_ptr<const json>;

// Largest game-state post read.
inline constexpr size_t kIngestLimit = 4u << 20;

// Features of later parts plug in here; every hook is optional.
struct HudHooks {
  // After an accepted post whose `allplayers` is an object (player photos,
  // Steam avatars). Called outside hudMu; the hook starts its own tasks.
  std::function<void(JsonPtr allplayers)> onPlayers;
  // After every accepted post (team logos). Outside hudMu.
  std::function<void(JsonPtr doc)> onDocument;
  // Adds the members of other features (obs, auto_obs, demo_stats,
  // demo_kills) to the payload. Called with hudMu held: it may take the OBS,
  // auto-observer or demo-cache locks, which come after hudMu.
  std::function<void(json& payload, const json& state)> payloadExtras;
  // Receives the sanitised consoleKey when options are restored or saved.
  std::function<void(const std::string&)> setConsoleKey;
};

// What the tests and the readers of other features can look at.
struct HudSnapshot {
  JsonPtr state;
  json rounds;
  std::string roundsMap;
  std::string roundBomb;
  std::string roundPhase;
  OptionsPtr options;
  json veto;
  json series;
  std::string titleMedia;
  bool dirty = false;
};

class Hud {
 public:
  Hud(std::string gsiToken, LoggerPtr log, HudHooks hooks = {});

  // --- game-state ingest (the body was read through kIngestLimit) ---
  // 200 (also for a body that is not a JSON object: nothing changes) or 403
  // (auth missing or wrong token: nothing changes).
  int ingest(std::string_view body);
  // Updates the round history from one accepted document; hudMu held.
  void trackRoundsLocked(const json& doc);

  // --- payload and broadcast ---
  // "data: " + compact JSON + "\n\n"; hudMu held.
  web::Frame payloadLocked();
  // Builds the frame once and publishes it to every page without waiting.
  void broadcast();
  // The pages' event stream (/events): a new page gets the current payload
  // first, then every change.
  web::EventHub& events() { return hub_; }

  // --- options, veto, series, title media (each broadcasts) ---
  void setOptions(const json& submitted);
  void setVeto(const json& list);
  void setSeries(const json& body);
  void hudToggleAdr();
  void hudToggleEntry();
  void setTitleMedia(std::string name);

  // --- persistence (hud.json) ---
  void hudLoadConfig(const std::filesystem::path& hudJson);
  // One tick of the save task: writes when something changed. True when a
  // file was written.
  bool saveIfDirty(const std::filesystem::path& hudJson);

  // --- readers ---
  HudSnapshot snapshot();
  JsonPtr state();
  OptionsPtr options();
  const std::string& gsiToken() const { return token_; }

  std::atomic<uint64_t> logoRev{0};   // hudLogoRev
  std::atomic<uint64_t> photoRev{0};  // hudPhotoRev
  void hudBumpLogoRev() { logoRev.fetch_add(1); }

  // hudMu, for features that read several fields together.
  std::mutex& mu() { return mu_; }

 private:
  void toggleScreen(const char* key, const char* other, const char* label, const char* keyName);

  const std::string token_;
  LoggerPtr log_;
  HudHooks hooks_;

  std::mutex mu_;  // hudMu: guards every field below
  JsonPtr state_;                  // hudState
  json rounds_ = json::array();    // hudRounds
  std::string roundsMap_;          // hudRoundsMap
  std::string roundBomb_;          // hudRoundBomb
  std::string roundPhase_;         // hudRoundPhase
  bool gsiSeen_ = false;           // hudGSISeen
  bool dirty_ = false;             // hudDirty
  OptionsPtr options_;             // hudOptions
  json veto_ = json::array();      // hudVeto
  json series_ = nullptr;          // hudSeries
  std::string titleMedia_;         // hudTitleMedia

  web::EventHub hub_;  // hudClients; its own lock
};

// Deepest nesting of arrays and objects accepted in a body: the encoder
// recurses, so a hostile depth would exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 128;
// True when the nesting of `text` (strings skipped) stays within `max`.
bool jsonDepthWithin(std::string_view text, size_t max);

// Compact JSON that never throws (invalid UTF-8 is replaced).
std::string dumpJson(const json& j, int indent = -1);

}  // namespace brivo::hud

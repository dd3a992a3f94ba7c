#pragma once
// What the operator sets for the HUD: options (sanitised; a published map is
// never changed in place), map veto, manual series, title media and the
// ADR / Entry% screen toggles. Its own lock guards its fields only; readers
// take a snapshot.
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/log.h"
#include "hud/options.h"

namespace brivo::hud {

struct SettingsSnapshot {
  OptionsPtr options;
  json veto;                   // list of {action, map, pickedBy, score, winner}
  json series;                 // {bestOf, wins} or null
  std::string titleMedia;      // "title.<ext>" in the branding folder, or ""
  std::uint64_t revision = 0;  // counts changes to options, veto and series
};

class HudSettings {
 public:
  explicit HudSettings(LoggerPtr log);
  HudSettings(const HudSettings&) = delete;
  HudSettings& operator=(const HudSettings&) = delete;

  // The revision before a change and the one it made.
  struct Change {
    std::uint64_t before = 0, after = 0;
  };
  // Values already sanitised (hudSanitizeOptions, hudSanitizeVeto,
  // hudSanitizeSeries), each stored as one change.
  Change putOptions(OptionsPtr options);
  Change putVeto(json veto);
  Change putSeries(json series);
  // Each shows its result screen or hides it; showing one hides the other.
  // Logged.
  void toggleAdr();
  void toggleEntry();
  // Not kept in hud.json: the branding folder is read again at start.
  void setTitleMedia(std::string name);

  // Values read from hud.json; not counted as a change. Options are
  // sanitised; veto and series are taken as stored; a member left empty
  // leaves its value as it is, except the series, which becomes null.
  void restore(const std::optional<json>& options, std::optional<json> veto, json series);

  SettingsSnapshot snapshot() const;
  OptionsPtr options() const;
  std::uint64_t revision() const;

 private:
  void toggleScreen(const char* key, const char* other, const char* label, const char* keyName);

  const LoggerPtr log_;

  mutable std::mutex mu_;  // guards every field below
  OptionsPtr options_;
  json veto_ = json::array();
  json series_ = nullptr;
  std::string titleMedia_;
  std::uint64_t revision_ = 0;
};

}  // namespace brivo::hud

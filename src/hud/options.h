#pragma once
// HUD options, map veto and manual series: defaults and the sanitising rules
// applied to every submitted or restored set. Pure functions.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brivo::hud {

using json = nlohmann::json;
// A published options map; never changed in place once shared.
using OptionsPtr = std::shared_ptr<const json>;

// The options as a record: one member per key of the option table, kept
// in hud.json and sent to the pages as a map of the same keys.
struct HudColors {
  std::string ct, t, smoke;
};
struct HudOptions {
  bool photos = false;
  std::string portraitSource;
  bool radar = false, util = false, eco = false, veto = false, breakScreen = false;
  std::string mvp, title, layout, flatStyle, radarPos;
  int radarSize = 0;
  bool radarBg = false;
  std::string radarBgColor;
  int radarBgOpacity = 0, radarDot = 0;
  std::string radarMarker;
  bool radarZoom = false;
  int radarZoomThreshold = 0, cardsSize = 0;
  bool killfeed = false;
  int killfeedSize = 0, killfeedTop = 0;
  std::string killfeedBgColor;
  int killfeedBgOpacity = 0, scoreTop = 0;
  int utilX = 0, utilY = 0, utilHide = 0, ecoX = 0, ecoY = 0, ecoHide = 0;
  bool roundHistory = false;
  int roundHistoryTop = 0, roundHistoryHide = 0, bombTop = 0;
  std::string bombMode;
  bool bombTimer = false;
  int aliveTop = 0, aliveX = 0;
  bool aliveInfo = false, deathSkull = false;
  int deathSkullTime = 0;
  std::string vetoPos, vetoStyle;
  double vetoScale = 0;
  int vetoTop = 0;
  std::string vetoAnchor;
  bool vetoScreen = false;
  std::string vetoScreenTitle, vetoScreenSub, vetoScreenAccent, vetoScreenBg;
  bool victoryScreen = false;
  int victoryDelay = 0;
  bool roundScore = false;
  std::string roundScorePos;
  int roundScoreTime = 0, roundScoreScale = 0;
  bool adrScreen = false, entryScreen = false;
  std::string killBadge, headerStyle, topbarStyle;
  int topbarSize = 0;
  bool logoSquare = false;
  std::string cardStyle, specLayout;
  int specWidth = 0;
  std::string teamCtName, teamTName;
  bool swapTeams = false, autoSwapHalf = false, hideNames = false, clutch = false;
  std::string mapSide;
  int replayVolume = 0;
  bool autoObs = false, autoObsSwitch = false, autoObsFreeze = false;
  std::string consoleKey;
  HudColors colors;
};

// The options of a fresh installation.
json hudDefaultOptions();
// Builds a new map from the known keys only; never fails (null, non-object
// and empty inputs give the fallbacks).
json hudSanitizeOptions(const json& in);
// A sanitised map as hud.json holds it: the table's keys in table order.
nlohmann::ordered_json hudOptionsInTableOrder(const json& options);
// At most 9 entries of {action, map, pickedBy, score, winner}; entries without
// a map are dropped. `in` must be a list or null.
json hudSanitizeVeto(const json& in);
// {bestOf, wins} when bestOf is a number greater than 1, else null.
json hudSanitizeSeries(const json& in);

// First `max` bytes of `s`, never splitting a UTF-8 character.
std::string cutUtf8(std::string_view s, size_t max);
// Integer value of a JSON number (truncated toward zero, held within
// ±9e15), 0 for anything else.
long long jsonInt(const json& v);

}  // namespace brivo::hud

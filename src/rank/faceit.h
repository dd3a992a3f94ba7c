#pragma once
// The Faceit rank card: its settings (faceit.json), the player's data fetched
// through the companion service plus the recent Elo history read from
// Faceit's web API, the session's starting Elo, and the state the page
// /faceit reads. Routes: /faceit, /faceit/state, /faceit/config,
// /faceit/refresh.
//
// Threads: every member may be called from any thread. mu_ guards the
// settings and data and is never held across a network call or the disk;
// refreshes may overlap, each replaces the data whole, and one started for a
// nickname that has changed since is dropped.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/settings.h"
#include "rank/card.h"
#include "web/routes.h"

namespace brivo::rank {

// Built-in address of Faceit's web API.
inline constexpr const char* kDefaultFaceitWebBase = "https://www.faceit.com/api";
inline constexpr const char* kFaceitReferer = "https://www.faceit.com/";
// Each web API request: 8 s in total; answers past 512 KiB are refused.
inline constexpr std::chrono::seconds kFaceitWebTimeout{8};
inline constexpr size_t kFaceitWebMaxBody = 512u << 10;

// $BRIVO_FACEIT_WEB when set and not empty, else the built-in address.
std::string faceitWebBase();

struct FaceitConfig {
  bool enabled = false;
  std::string nickname;
  int sizePct = 100;
  bool showBadge = true;
  bool showRank = true;
  bool showStats = true;
  bool showForm = true;
  int bgOpacity = 100;
  bool operator==(const FaceitConfig&) const = default;
};

struct FaceitData {
  bool found = false;
  std::string nickname;
  std::string country;
  int level = 0;
  int elo = 0;
  std::string region;
  long long rankRegion = 0;
  long long rankCountry = 0;
  std::string kd;
  int hs = 0;
  int winrate = 0;
  std::vector<int> recent;
  std::vector<int> recentElo;
  int avgKills = 0;
  std::string error;
  bool operator==(const FaceitData&) const = default;
};

// faceit.json's fields in file order, with the corrections of a save: size
// outside 50–150 and opacity outside 1–100 become 100, the nickname is
// trimmed.
const settings::Fields<FaceitConfig>& faceitFields();
nlohmann::ordered_json toJson(const FaceitConfig& c);
FaceitConfig correctFaceitConfig(FaceitConfig c);
// The companion service's answer; absent members are zero or empty, a
// member of the wrong type refuses it.
Result<FaceitData> faceitDataFromJson(std::string_view body);

struct EloHistory {
  std::vector<int> changes;  // oldest first
  int avgKills = 0;
  bool operator==(const EloHistory&) const = default;
};
// The match list of the web API (newest first; "elo" and "i6" texts):
// changes between neighbouring matches, oldest first, and the average kills
// rounded half up. Unparsable values are skipped; fewer than two Elo values
// give no changes.
EloHistory eloHistoryFromMatches(const nlohmann::json& matches);

class FaceitCard {
 public:
  explicit FaceitCard(CardDeps deps, std::string webBase = faceitWebBase());
  FaceitCard(const FaceitCard&) = delete;
  FaceitCard& operator=(const FaceitCard&) = delete;

  // Defaults, then faceit.json over them when readable (no corrections).
  void load();
  FaceitConfig config() const;
  // Corrects and keeps the settings (faceit.json written through a temporary
  // file first: on failure nothing changes and the error is returned). A new
  // nickname clears the data and the session Elo. When enabled with a
  // nickname, a refresh starts in the background.
  Status setConfig(FaceitConfig c);
  // Settings first, in file order, then the data.
  nlohmann::ordered_json state() const;
  // A page polled the state.
  void markSeen();
  // One refresh; without `force` only while a page is watching.
  void sync(bool force);

  void registerRoutes(web::Routes& routes);

 private:
  EloHistory recent(const std::string& nickname) const;
  Result<nlohmann::json> webGet(const std::string& url) const;
  bool wanted() const;

  CardDeps d_;
  std::string webBase_;
  PollWatch poll_;
  std::mutex writeMu_;     // one settings writer at a time, held across the file write
  mutable std::mutex mu_;  // guards everything below
  FaceitConfig cfg_;
  FaceitData data_;
  int sessElo_ = 0;
  std::string forNick_;
  bool fetched_ = false;
  std::string lastErr_;
  unsigned identity_ = 0;  // bumped when the nickname changes
};

}  // namespace brivo::rank

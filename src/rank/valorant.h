#pragma once
// The Valorant rank card: its settings (valorant.json), the player's tier
// fetched through the companion service, and the state the page /valorant
// reads. Routes: /valorant, /valorant/state, /valorant/config,
// /valorant/refresh. Same refresh rules and threading as the Faceit card
// (rank/card.h, rank/faceit.h); a refresh started for a Riot id or region
// that has changed since is dropped.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/settings.h"
#include "rank/card.h"
#include "web/routes.h"

namespace brivo::rank {

struct ValorantConfig {
  bool enabled = false;
  std::string name;
  std::string tag;
  std::string region = "eu";
  int sizePct = 100;
  bool showPeak = true;
  bool showChange = true;
  int bgOpacity = 100;
  bool operator==(const ValorantConfig&) const = default;
};

struct ValorantData {
  bool found = false;
  std::string name;
  std::string tag;
  std::string tier;
  int rr = 0;
  int rrChange = 0;
  int elo = 0;
  std::string peakTier;
  std::string tierImg;
  std::string error;
  bool operator==(const ValorantData&) const = default;
};

// valorant.json's fields in file order, with the corrections of a save:
// size and opacity as for the Faceit card; the name trimmed; the tag loses
// one leading "#" and is trimmed; the region trimmed and lower-cased, "eu"
// unless it is one of eu, na, ap, kr, br, latam.
const settings::Fields<ValorantConfig>& valorantFields();
nlohmann::ordered_json toJson(const ValorantConfig& c);
ValorantConfig correctValorantConfig(ValorantConfig c);
Result<ValorantData> valorantDataFromJson(std::string_view body);

class ValorantCard {
 public:
  explicit ValorantCard(CardDeps deps);
  ValorantCard(const ValorantCard&) = delete;
  ValorantCard& operator=(const ValorantCard&) = delete;

  void load();
  ValorantConfig config() const;
  // As FaceitCard::setConfig; the identity is name, tag and region.
  Status setConfig(ValorantConfig c);
  // Settings first, in file order, then the data.
  nlohmann::ordered_json state() const;
  void markSeen();
  void sync(bool force);

  void registerRoutes(web::Routes& routes);

 private:
  bool wanted() const;

  CardDeps d_;
  PollWatch poll_;
  std::mutex writeMu_;     // one settings writer at a time, held across the file write
  mutable std::mutex mu_;  // guards everything below
  ValorantConfig cfg_;
  ValorantData data_;
  bool fetched_ = false;
  std::string lastErr_;
  unsigned identity_ = 0;  // bumped when name, tag or region change
};

}  // namespace brivo::rank

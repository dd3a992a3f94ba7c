#pragma once
// What the game tells the HUD: the token check and ingest of game-state
// posts, the last accepted document and the round history drawn from the
// documents. Its own lock guards its fields only; readers take a snapshot.
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"

namespace brivo::hud {

using json = nlohmann::json;
// A stored document; never changed once shared.
using JsonPtr = std::shared_ptr<const json>;

// Largest game-state post read.
inline constexpr size_t kIngestLimit = 4u << 20;

struct MatchSnapshot {
  JsonPtr state;               // the last accepted document, without `auth`
  json rounds;                 // round history: {n, side, how, ct_alive, t_alive}
  std::string roundsMap;       // the map the history belongs to
  std::string roundBomb;       // "defused" or "exploded" during the round, else ""
  std::string roundPhase;      // the phase of the last document
  std::uint64_t revision = 0;  // counts changes to rounds and roundsMap
};

enum class IngestResult {
  Stored,   // accepted: the document replaced the stored one
  Ignored,  // not a JSON object (or nested too deep): nothing changed
  Refused,  // auth missing or wrong token: nothing changed
};

class MatchState {
 public:
  MatchState(std::string gsiToken, LoggerPtr log);
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;

  // One game post (already read through kIngestLimit). A stored document
  // loses its `auth` member and updates the round history; the first one
  // logs the game's arrival.
  IngestResult ingest(std::string_view body);
  // Updates the round history from one accepted document.
  void trackRounds(const json& doc);
  // The history kept in hud.json, as stored; not counted as a change.
  void restoreRounds(json rounds, std::string map);

  MatchSnapshot snapshot() const;
  JsonPtr state() const;
  std::uint64_t revision() const;
  const std::string& gsiToken() const { return token_; }

 private:
  // A round recorded for the first time, logged once the lock is released.
  struct NewRound {
    long long n;
    std::string side, how;
    long long ct, t;
  };
  std::optional<NewRound> trackRoundsLocked(const json& doc);
  void logRound(const std::optional<NewRound>& r);

  const std::string token_;
  const LoggerPtr log_;

  mutable std::mutex mu_;  // guards every field below
  JsonPtr state_;
  json rounds_ = json::array();
  std::string roundsMap_;
  std::string roundBomb_;
  std::string roundPhase_;
  bool gsiSeen_ = false;
  std::uint64_t revision_ = 0;
};

}  // namespace brivo::hud

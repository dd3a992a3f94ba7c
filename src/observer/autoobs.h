#pragma once
// The automatic observer's decisions: from the game's state document (sent
// while the streamer spectates), which player's point of view to show next.
// Pure logic: the caller gives the time and presses the keys.
//
// About twelve times a second, every living player is scored for how likely
// he is to be in action in the next moments (duels by distance, aim and
// closing speed, grenades around him, recent kills, clutch, the bomb); a kill
// or a bomb plant or defuse switches at once; freeze time can follow a plan
// (the favoured side's best player, then the other side's).
#include <array>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brivo::observer {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct AoOptions {
  bool switchKeys = true;     // press keys (else suggestions only)
  bool freezePlans = false;   // plans during freeze time
  std::string mapSide = "t";  // "ct": CT is the favoured side
};

// The observer options of the HUD's option map.
bool aoEnabled(const json& options);
AoOptions aoOptionsFrom(const json& options);

// How long the game is given to show the pressed slot before the scoring
// may press again.
inline constexpr std::chrono::milliseconds kAnswerTime{500};
// The earliest return to the player shown before the last switch.
inline constexpr std::chrono::milliseconds kBackAfter{3500};

struct AoSwitch {
  int slot = -1;
  std::string name;
  std::string reason;
};

// The key of an observer slot (PC scan code): 1..9 -> 2..10, 0 -> 11;
// nullopt for any other slot.
std::optional<int> aoSlotScan(int slot);

// "x, y, z" as three numbers; nullopt unless exactly three parts that parse.
std::optional<std::array<double, 3>> aoVec3(const json& v);

class AutoObserverLogic {
 public:
  // One pass over the state at `now`. The switch to make, if any; after
  // making it (a key press that worked, or a suggestion), call switched().
  // The scoring leaves a press alone until the game has answered it (a post
  // showing the pressed slot) or kAnswerTime has passed, and does not go
  // back to the player shown before the last switch within kBackAfter
  // unless the one shown is dead.
  std::optional<AoSwitch> decide(const json& state, const AoOptions& o, Clock::time_point now);
  void switched(int slot, Clock::time_point now);

  // What is in `state` already counts as seen: round kills and the bomb
  // event, so turning the observer on mid-round switches for nothing old.
  void seed(const json& state, Clock::time_point now);

  // Per-player score lines of the last scoring pass (for the debug log).
  const std::vector<std::string>& lastScores() const { return scores_; }
  int lastTarget() const { return lastTarget_; }

 private:
  struct Player {
    std::string steamid, name, team;
    int slot = -1;
    double health = 0, flashed = 0, burning = 0, roundKills = 0, matchKills = 0, weapon = 0.5;
    std::array<double, 3> pos{}, fwd{}, vel{};
    bool hasPos = false, hasFwd = false;
  };
  struct Sample {
    std::array<double, 3> pos;
    Clock::time_point t;
  };
  std::vector<Player> parsePlayers(const json& state, Clock::time_point now);
  std::optional<AoSwitch> freezePlan(const std::vector<Player>& ps, const AoOptions& o,
                                     Clock::time_point now);
  std::optional<AoSwitch> score(const json& state, const std::vector<Player>& ps,
                                Clock::time_point now);

  bool hasSwitched_ = false;
  Clock::time_point lastSwitch_{};
  int lastTarget_ = -1;
  int shown_ = -1;       // the slot the last post showed (observer_slot), -1 when none
  int prevTarget_ = -1;  // the slot shown before the last switch
  std::map<std::string, double> prevKills_;
  std::map<std::string, Sample> prevPos_;
  std::map<std::string, double> heat_;
  bool hasHeat_ = false;
  Clock::time_point lastHeat_{};
  std::string lastPhase_;
  int freezeStep_ = 0;
  Clock::time_point freezeSince_{};
  std::string lastBombTgt_;
  std::vector<std::string> scores_;
};

}  // namespace brivo::observer

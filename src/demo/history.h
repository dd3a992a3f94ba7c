#pragma once
// Demo statistics: per-player figures (enemies blinded, utility damage,
// assists), kills by round and victim, and the rounds' winners, gathered from
// typed game events. The events come from the demo reader (see
// DemoEventTranslator) or from any other source through DemoHistoryBuilder.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "demo/reader.h"

namespace brivo::demo {

struct DemoRound {
  int n = 0;
  std::string side;  // "t" or "ct"
  std::string how;   // "bomb", "defuse", "time" or "elimination"
  bool operator==(const DemoRound&) const = default;
};

struct DemoStat {
  int blinded = 0;
  int utilDmg = 0;
  int assists = 0;
  bool operator==(const DemoStat&) const = default;
};

struct DemoKill {
  std::string w;  // weapon icon name
  std::string a;  // assister's SteamID64, empty when none
  bool f = false;
  bool operator==(const DemoKill&) const = default;
};

struct DemoHistory {
  std::string map;
  std::vector<DemoRound> rounds;
  std::map<std::string, DemoStat> stats;  // by SteamID64 in decimal
  std::map<std::string, DemoKill> kills;  // by "<rounds completed>|<victim SteamID64>"
};

// Team numbers as the game sends them.
constexpr int kTeamT = 2, kTeamCT = 3;

struct DemoPlayer {
  uint64_t steamId = 0;
  int team = 0;
};

// The game state at the time of an event.
struct DemoMoment {
  bool warmup = false;
  int roundsCompleted = 0;
};

struct KillEvent {
  DemoMoment at;
  int equipment = 0;  // equipment type number, 0 when unknown
  std::optional<DemoPlayer> victim, killer, assister;
  bool flashAssist = false;
};

struct FlashEvent {
  DemoMoment at;
  std::optional<DemoPlayer> player, attacker;
  int64_t durationNs = 0;
};

struct HurtEvent {
  DemoMoment at;
  std::optional<DemoPlayer> player, attacker;
  int equipment = 0;
  std::string weaponName;
  int healthTaken = 0;
};

struct RoundEndEvent {
  int reason = 0;  // 1 target bombed, 7 bomb defused, 12 target saved, ...
  int winner = 0;  // kTeamT, kTeamCT or anything else
};

// Equipment type number of a weapon name as game events give it ("ak47",
// "weapon_knife_t", "inferno"...); 0 when unknown.
int weaponEquipment(std::string_view name);
// Icon name of an equipment type; empty when it has none.
std::string_view weaponIcon(int equipment);

class DemoHistoryBuilder {
 public:
  void onMapName(std::string name) { h_.map = std::move(name); }
  void onMatchStart();
  void onKill(const KillEvent& e);
  void onFlash(const FlashEvent& e);
  void onHurt(const HurtEvent& e);
  void onRoundEnd(const RoundEndEvent& e);

  const DemoHistory& history() const { return h_; }
  DemoHistory take() { return std::move(h_); }

 private:
  DemoHistory h_;
  int counter_ = 0;
};

// Turns the reader's game events into the builder's typed events: players
// from the user-info table by slot, their teams from team changes, the
// warm-up and the rounds completed from the events that announce them.
// Recent demos carry no round_end event: the rounds' ends then come from the
// game-rules entity, each step of its round-end counter after the first
// value it shows; its warm-up and rounds played, and the player
// controllers' teams and SteamID64s, complete the events.
class DemoEventTranslator : public DemoSink {
 public:
  // How long a round ended by the counter waits for a round_end event telling
  // the same end: two seconds of a 64-tick server.
  static constexpr int32_t kRoundEndEventTicks = 128;

  explicit DemoEventTranslator(DemoHistoryBuilder& out) : out_(out) {}
  void onHeader(const DemoHeader& h) override { out_.onMapName(h.mapName); }
  void onPlayerInfo(int slot, const PlayerInfo& p) override;
  void onGameEvent(const GameEvent& e) override;
  bool wantsEntities() const override { return true; }
  void onGameRules(const GameRulesState& g) override;
  void onPlayerController(const PlayerControllerState& c) override;
  // Delivers what waits for the end of its tick; call after the parse.
  void finish();

 private:
  void flushBefore(int32_t tick);
  void flushPending();

  std::optional<DemoPlayer> player(const GameEvent& e, std::string_view key) const;
  DemoMoment moment() const { return {warmup_, rounds_}; }

  DemoHistoryBuilder& out_;
  std::map<int, uint64_t> steamIds_;  // by slot
  std::map<int, int> teams_;          // by slot
  bool warmup_ = false;
  int rounds_ = 0;
  bool roundEndEvents_ = false;  // the demo has its own round_end events
  // The round-end counter's last value; none before the first.
  std::optional<int> roundEndCount_;
  // A round ended by the counter waits for the end of its tick: a round_end
  // event in the same tick replaces it.
  std::optional<RoundEndEvent> pending_;
  int32_t pendingTick_ = 0;
};

// Parses a whole demo, held in memory or read in pieces. The history holds
// what was gathered even when the status is an error (damaged or truncated
// file).
Status parseDemoHistory(std::span<const uint8_t> file, DemoHistory& out);
Status parseDemoHistory(DemoInput& file, DemoHistory& out);

// The map name from the file header alone; empty when it cannot be read.
std::string demoMapName(std::span<const uint8_t> file);
std::string demoMapName(DemoInput& file);

// The dump printed by the command line: map, count, rounds, stats, kills,
// indented by two spaces.
std::string demoHistoryJson(const DemoHistory& h);

}  // namespace brivo::demo

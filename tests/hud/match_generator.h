#pragma once
// A whole competitive match on de_mirage as CS2 posts it to an observer:
// warm-up, freeze time with buying, live rounds with kills, grenades, bomb
// plants, defuses and explosions, round ends, half-time, an MR3 overtime or
// a regulation win, and the game's end. Every post is a document in the
// shape of the game's own (provider, map, round, player, allplayers,
// phase_countdowns, grenades, bomb, previously, added), without `auth`.
// The same seed gives the same match.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brivo::test {

// What a post shows, for a test that checks the page at that moment.
enum class MatchMoment {
  None,       // players moving, grenades flying, countdowns running
  Warmup,     // the first post: map phase "warmup"
  BuyTime,    // the first post of a freeze time, money paid, nothing bought yet
  Bought,     // later in the freeze time: money spent, equipment bought
  Kill,       // one player killed another (see MatchPost::kill)
  Planting,   // bomb "planting"
  Planted,    // bomb "planted", the explosion countdown at 40 seconds
  Defusing,   // bomb "defusing"
  RoundOver,  // the first post of a round's end (winner, scores, round history)
  GameOver,   // the first post with map phase "gameover"
};

struct MatchKill {
  std::string killer, victim;      // names
  std::string killerId, victimId;  // SteamID64
  bool killerCt = false;           // the killer's side
  bool headshot = false;
  std::string weapon;    // "hegrenade" for a grenade kill, else the killer's active weapon
  bool newPair = false;  // the first time this killer kills this victim in the match
};

struct MatchPost {
  nlohmann::ordered_json doc;
  MatchMoment moment = MatchMoment::None;
  int round = 0;                // the round being played or just ended, from 1
  int ctScore = 0, tScore = 0;  // the scores this post carries
  bool firstTeamOnCt = true;    // the team that began the match on CT is on CT
  std::string winHow;           // RoundOver: the game's round_wins value ("ct_win_defuse"...)
  std::string bombState;        // Planting, Planted, Defusing: the bomb's state
  MatchKill kill;               // Kill
  std::string observed;         // the observed player's name
};

struct MatchOptions {
  std::uint32_t seed = 1;
  // true: 12:12 after regulation, then an overtime won 4:1; false: the
  // first team wins in regulation.
  bool overtime = true;
  // Replaces one player's name (the third of the first team) when not empty.
  std::string oddName;
};

struct Match {
  std::vector<MatchPost> posts;
  std::vector<std::string> roundWins;              // by round, the game's round_wins values
  std::vector<std::string> firstTeam, secondTeam;  // player names, the first team began on CT
};

Match generateMatch(const MatchOptions& options);

}  // namespace brivo::test

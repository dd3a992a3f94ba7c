#pragma once
// Kill tracking over the game's state documents: a round in which one player
// kills three or more becomes a play, cut out of the ring once seven seconds
// pass without a new kill (or at once when the round ends), and written as an
// FLV segment in the highlights folder.
//
// detect() and tick() run on the detection task; plays(), count() and
// resetMatch() from any thread. mu_ is never held while a segment is written.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "highlights/ring.h"

namespace brivo::highlights {

struct Play {
  int round = 0;
  std::string label;  // "TRIPLE", "QUADRA" or "ACE"
  std::string name;   // in-game name
  int hs = 0;
  int dmg = 0;
  std::filesystem::path segment;
  std::vector<double> offsets;  // each kill, seconds from the segment's start
  double dur = 0;               // segment length in seconds
};

// "ACE" from 5 kills, "QUADRA" at 4, else "TRIPLE".
std::string playLabel(int kills);

struct TrackerDeps {
  const PacketRing* ring = nullptr;
  std::filesystem::path dir;  // the highlights folder (created on first capture)
  Clock* clock = nullptr;
  LoggerPtr log;
};

class Tracker {
 public:
  using TimePoint = Clock::TimePoint;
  static constexpr std::chrono::seconds kQuiet{7};
  static constexpr std::chrono::seconds kBefore{2};
  static constexpr std::chrono::seconds kAfter{3};

  explicit Tracker(TrackerDeps deps) : d_(std::move(deps)) {}

  // One state document at the clock's now. With `mineOnly` only the
  // streamer's own player counts (a spectated player is ignored); without,
  // whoever the game shows is tracked.
  void detect(const nlohmann::json& doc, bool mineOnly);
  void onPlayerKills(const std::string& steamId, const std::string& name, int kills, int hs,
                     int dmg, TimePoint now);
  // Captures the pending play once it has been quiet long enough.
  void tick(TimePoint now);
  // Forgets the match and deletes its working files, except those a render
  // holds (see hold()).
  void resetMatch();

  std::vector<Play> plays() const;
  std::size_t count() const;
  int currentRound() const;

  // Marks files as read or written by a render until the returned guard goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Tracker* t, std::vector<std::filesystem::path> p) : t_(t), paths_(std::move(p)) {}
    Hold(Hold&& o) noexcept : t_(o.t_), paths_(std::move(o.paths_)) { o.t_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    Tracker* t_ = nullptr;
    std::vector<std::filesystem::path> paths_;
  };
  Hold hold(std::vector<std::filesystem::path> paths);

 private:
  struct Pending {
    std::string steamId;
    int count = 0;
    std::string name;
    int hs = 0, dmg = 0, round = 0;
  };
  void capture(const Pending& p, std::vector<TimePoint> kills, TimePoint now);

  TrackerDeps d_;
  mutable std::mutex mu_;  // guards every field below
  std::vector<Play> plays_;
  std::map<std::string, std::vector<TimePoint>> roundKills_;
  std::map<std::string, int> prevKills_;
  Pending pend_;  // steamId empty: nothing pending
  TimePoint lastKill_{};
  int curRound_ = 0;
  std::multiset<std::filesystem::path> held_;
};

}  // namespace brivo::highlights

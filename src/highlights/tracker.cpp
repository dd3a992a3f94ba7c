#include "highlights/tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/files.h"
#include "common/json_number.h"
#include "highlights/segment.h"

namespace brivo::highlights {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string playLabel(int kills) {
  if (kills >= 5) return "ACE";
  if (kills == 4) return "QUADRA";
  return "TRIPLE";
}

namespace {

// A number as it is, a string parsed as a decimal, anything else 0;
// truncated.
int countOf(const json& state, const char* key) {
  auto it = state.find(key);
  if (it == state.end()) return 0;
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const std::string s = it->get<std::string>();
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) v = 0;
  }
  if (!std::isfinite(v) || std::fabs(v) > 1e6) return 0;
  return static_cast<int>(v);
}

std::string stringOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Tracker::detect(const json& doc, bool mineOnly) {
  const TimePoint now = d_.clock->now();
  tick(now);
  if (!doc.is_object()) return;
  if (auto m = doc.find("map"); m != doc.end() && m->is_object()) {
    if (auto r = m->find("round"); r != m->end()) {
      if (auto n = jsonInteger<int>(*r); n && *n < std::numeric_limits<int>::max()) {
        std::lock_guard lk(mu_);
        curRound_ = *n + 1;
      }
    }
  }
  std::string provider;
  if (auto p = doc.find("provider"); p != doc.end() && p->is_object())
    provider = stringOf(*p, "steamid");
  auto pl = doc.find("player");
  if (pl == doc.end() || !pl->is_object()) return;
  const std::string steamId = stringOf(*pl, "steamid");
  if (steamId.empty()) return;
  // The game shows another player than the streamer's (spectating).
  if (mineOnly && !provider.empty() && provider != steamId) return;
  int kills = 0, hs = 0, dmg = 0;
  if (auto st = pl->find("state"); st != pl->end() && st->is_object()) {
    kills = countOf(*st, "round_kills");
    hs = countOf(*st, "round_killhs");
    dmg = countOf(*st, "round_totaldmg");
  }
  onPlayerKills(steamId, stringOf(*pl, "name"), kills, hs, dmg, now);
}

void Tracker::onPlayerKills(const std::string& steamId, const std::string& name, int k, int hs,
                            int dmg, TimePoint now) {
  std::unique_lock lk(mu_);
  int& prev = prevKills_[steamId];
  const int p = prev;
  prev = k;
  auto& times = roundKills_[steamId];
  if (k < p) {
    // The count fell back: the round changed. A pending play of this player
    // is captured now.
    std::optional<Pending> copy;
    std::vector<TimePoint> kills;
    if (pend_.steamId == steamId && pend_.count > 2) {
      copy = pend_;
      kills = times;
    }
    times.clear();
    if (pend_.steamId == steamId) pend_ = Pending{};
    lk.unlock();
    if (copy && !kills.empty()) capture(*copy, std::move(kills), now);
    return;
  }
  if (k > p) {
    // A count that jumps between two documents records that many kills now.
    times.insert(times.end(), static_cast<std::size_t>(std::min(k - p, 64)), now);
    if (k > 2) {
      const int round = pend_.steamId == steamId ? pend_.round : curRound_;
      pend_ = Pending{steamId, k, name, hs, dmg, round};
      lastKill_ = now;
    }
    lk.unlock();
    if (k >= 3) d_.log->info("Highlight : série armée ({} kills).", k);
    return;
  }
  if (pend_.steamId == steamId) {
    pend_.hs = hs;
    pend_.dmg = dmg;
  }
}

void Tracker::tick(TimePoint now) {
  std::unique_lock lk(mu_);
  if (pend_.steamId.empty() || now - lastKill_ < kQuiet) return;
  Pending copy = pend_;
  std::vector<TimePoint> kills = roundKills_[pend_.steamId];
  // The kill times stay: a later kill in the same round re-arms a play that
  // covers every kill of the round.
  pend_ = Pending{};
  lk.unlock();
  capture(copy, std::move(kills), now);
}

void Tracker::capture(const Pending& p, std::vector<TimePoint> kills, TimePoint now) {
  if (kills.empty()) return;
  RingSnapshot snap = d_.ring->snapshot(kills.front() - kBefore, kills.back() + kAfter);
  if (snap.packets.empty()) {
    d_.log->warn("Highlight : rien à capturer (buffer vide) — OBS diffuse-t-il ?");
    return;
  }
  if (auto st = makeDirs(d_.dir); !st) {
    d_.log->warn("Highlight : écriture du segment échouée : {}", st.error().message());
    return;
  }
  const auto lastWall = d_.clock->wallNow() - (now - kills.back());
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(lastWall.time_since_epoch()).count();
  const fs::path path = d_.dir / fmt::format("seg_r{}_{}.flv", p.round, ns);
  if (auto st =
          writeSegmentFlv(path, snap.videoHeader, snap.audioHeader, snap.packets, snap.frameRate);
      !st) {
    d_.log->warn("Highlight : écriture du segment échouée : {}", st.error().message());
    return;
  }
  // Places in the clip are on the stream's own timeline, which the cuts use:
  // a publisher running late, or catching up in a burst, spreads its packets'
  // arrival times differently. A kill sits at the stream time of the last
  // packet arrived by then, plus the time since.
  auto secs = [](std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); };
  const std::uint32_t firstTs = snap.packets.front()->timestamp;
  auto streamSecs = [firstTs](const media::Packet& q) {
    return std::max(0, static_cast<std::int32_t>(q.timestamp - firstTs)) / 1000.0;
  };
  Play play{p.round, playLabel(p.count), p.name, p.hs, p.dmg, path, {}, 0};
  play.dur = streamSecs(*snap.packets.back());
  for (auto t : kills) {
    auto after =
        std::upper_bound(snap.packets.begin(), snap.packets.end(), t,
                         [](TimePoint at, const media::PacketPtr& q) { return at < q->recvAt; });
    double at = 0;
    if (after != snap.packets.begin()) {
      const media::Packet& q = **std::prev(after);
      at = streamSecs(q) + secs(t - q.recvAt);
    }
    play.offsets.push_back(std::clamp(at, 0.0, play.dur));
  }
  std::size_t n;
  {
    std::lock_guard lk(mu_);
    plays_.push_back(play);
    n = plays_.size();
  }
  d_.log->info("Highlight capturé : {} (manche {}, {} kills, {} HS, {} dmg) — {} play(s) ce match.",
               play.label, play.round, p.count, play.hs, play.dmg, n);
}

void Tracker::resetMatch() {
  std::multiset<fs::path> held;
  {
    std::lock_guard lk(mu_);
    plays_.clear();
    roundKills_.clear();
    prevKills_.clear();
    pend_ = Pending{};
    held = held_;
  }
  std::error_code ec;
  if (!fs::is_directory(d_.dir, ec)) return;
  static const char* const kPrefixes[][2] = {{"seg_", ".flv"},   {"play_", ".mp4"},
                                             {"card_", ".mp4"},  {"raw_", ".mp4"},
                                             {"badge_", ".png"}, {"reel_list", ".txt"}};
  for (auto it = fs::directory_iterator(d_.dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    bool match = false;
    for (auto& pr : kPrefixes) {
      const std::string pre = pr[0], ext = pr[1];
      if (name.size() >= pre.size() + ext.size() && name.starts_with(pre) && name.ends_with(ext))
        match = true;
    }
    // A render still reading or writing it keeps it.
    if (match && !held.count(it->path())) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

Tracker::Hold Tracker::hold(std::vector<fs::path> paths) {
  std::lock_guard lk(mu_);
  for (auto& p : paths) held_.insert(p);
  return Hold(this, std::move(paths));
}

Tracker::Hold::~Hold() {
  if (!t_) return;
  std::lock_guard lk(t_->mu_);
  for (auto& p : paths_)
    if (auto it = t_->held_.find(p); it != t_->held_.end()) t_->held_.erase(it);
}

std::vector<Play> Tracker::plays() const {
  std::lock_guard lk(mu_);
  return plays_;
}
std::size_t Tracker::count() const {
  std::lock_guard lk(mu_);
  return plays_.size();
}
int Tracker::currentRound() const {
  std::lock_guard lk(mu_);
  return curRound_;
}

}  // namespace brivo::highlights

#include "observer/autoobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/json_number.h"
#include "common/strings.h"

namespace brivo::observer {

namespace {

using Vec = std::array<double, 3>;

double num(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    return end != s.c_str() ? v : 0;
  }
  return 0;
}

std::string str(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double len(const Vec& a) { return std::sqrt(dot(a, a)); }
double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double weaponWeight(const json& weapons) {
  if (!weapons.is_object()) return 0.5;
  for (auto it = weapons.begin(); it != weapons.end(); ++it) {
    if (str(*it, "state") != "active") continue;
    std::string t = str(*it, "type");
    auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
    if (has("Rifle") || has("Machine")) return 1.0;
    if (has("Submachine") || has("Shotgun")) return 0.8;
    if (has("Pistol")) return 0.5;
    if (has("Grenade")) return 0.35;
    if (has("Knife") || has("C4")) return 0.15;
    return 0.6;
  }
  return 0.5;
}

struct Nade {
  Vec pos;
  double weight;
};

std::vector<Nade> parseGrenades(const json& grenades) {
  std::vector<Nade> out;
  if (!grenades.is_object()) return out;
  for (auto it = grenades.begin(); it != grenades.end(); ++it) {
    std::string type = str(*it, "type");
    double w = type == "frag" || type == "smoke"         ? 1.0
               : type == "inferno" || type == "firebomb" ? 1.4
               : type == "flashbang"                     ? 0.7
               : type == "decoy"                         ? 0.3
                                                         : 0.6;
    std::optional<Vec> pos;
    const json& flames = member(*it, "flames");
    if (flames.is_object() && !flames.empty()) {
      Vec sum{};
      int n = 0;
      for (auto f = flames.begin(); f != flames.end(); ++f)
        if (auto v = aoVec3(*f)) {
          for (int i = 0; i < 3; ++i) sum[i] += (*v)[i];
          ++n;
        }
      if (n > 0) pos = Vec{sum[0] / n, sum[1] / n, sum[2] / n};
    }
    if (!pos) pos = aoVec3(member(*it, "position"));
    if (pos) out.push_back({*pos, w});
  }
  return out;
}

std::string trim(const std::string& s) { return std::string(trimSpace(s, " ")); }

}  // namespace

bool aoEnabled(const json& options) {
  const json& v = member(options, "autoObs");
  return v.is_boolean() && v.get<bool>();
}

AoOptions aoOptionsFrom(const json& options) {
  AoOptions o;
  const json& sw = member(options, "autoObsSwitch");
  o.switchKeys = sw.is_boolean() ? sw.get<bool>() : true;
  const json& fr = member(options, "autoObsFreeze");
  o.freezePlans = fr.is_boolean() && fr.get<bool>();
  o.mapSide = str(options, "mapSide");
  return o;
}

std::optional<int> aoSlotScan(int slot) {
  if (slot >= 1 && slot <= 9) return slot + 1;
  if (slot == 0) return 11;
  return std::nullopt;
}

std::optional<Vec> aoVec3(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  Vec out{};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t comma = s.find(',', start);
    if ((i < 2) != (comma != std::string::npos)) return std::nullopt;
    std::string part = trim(s.substr(start, i < 2 ? comma - start : std::string::npos));
    if (part.empty()) return std::nullopt;
    char* end = nullptr;
    out[i] = std::strtod(part.c_str(), &end);
    if (end != part.c_str() + part.size()) return std::nullopt;
    start = comma + 1;
  }
  return out;
}

std::vector<AutoObserverLogic::Player> AutoObserverLogic::parsePlayers(const json& state,
                                                                       Clock::time_point now) {
  std::vector<Player> ps;
  const json& all = member(state, "allplayers");
  if (!all.is_object()) return ps;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (!it->is_object()) continue;
    Player p;
    p.steamid = it.key();
    p.name =
        it->contains("name") && (*it)["name"].is_string() ? (*it)["name"].get<std::string>() : "?";
    const json& slot = member(*it, "observer_slot");
    p.slot = jsonInteger<int>(slot).value_or(-1);
    p.team = str(*it, "team");
    const json& st = member(*it, "state");
    p.health = num(st, "health");
    p.flashed = num(st, "flashed");
    p.burning = num(st, "burning");
    p.roundKills = num(st, "round_kills");
    p.matchKills = num(member(*it, "match_stats"), "kills");
    if (auto v = aoVec3(member(*it, "position"))) p.pos = *v, p.hasPos = true;
    if (auto v = aoVec3(member(*it, "forward"))) p.fwd = *v, p.hasFwd = true;
    p.weapon = weaponWeight(member(*it, "weapons"));
    if (p.hasPos) {
      auto prev = prevPos_.find(p.steamid);
      if (prev != prevPos_.end()) {
        double dt = secs(now - prev->second.t);
        if (dt > 0.02 && dt < 1.5)
          for (int i = 0; i < 3; ++i) p.vel[i] = (p.pos[i] - prev->second.pos[i]) / dt;
      }
      prevPos_[p.steamid] = {p.pos, now};
    }
    ps.push_back(std::move(p));
  }
  return ps;
}

void AutoObserverLogic::seed(const json& state, Clock::time_point now) {
  for (const Player& p : parsePlayers(state, now)) prevKills_[p.steamid] = p.roundKills;
  const json& bomb = member(state, "bomb");
  std::string bs = str(bomb, "state"), who = str(bomb, "player");
  if ((bs == "planting" || bs == "defusing") && !who.empty()) lastBombTgt_ = bs + who;
  lastPhase_ = str(member(state, "phase_countdowns"), "phase");
}

void AutoObserverLogic::switched(int slot, Clock::time_point now) {
  prevTarget_ = shown_ >= 0 ? shown_ : lastTarget_;
  hasSwitched_ = true;
  lastSwitch_ = now;
  lastTarget_ = slot;
}

std::optional<AoSwitch> AutoObserverLogic::decide(const json& state, const AoOptions& o,
                                                  Clock::time_point now) {
  std::string phase = str(member(state, "phase_countdowns"), "phase");
  {
    const json& shown = member(member(state, "player"), "observer_slot");
    shown_ = jsonInteger<int>(shown).value_or(-1);
  }
  std::vector<Player> ps = parsePlayers(state, now);
  if (ps.empty()) return std::nullopt;
  if (phase != lastPhase_ && phase == "freezetime") {
    freezeStep_ = 0;
    freezeSince_ = now;
  }
  lastPhase_ = phase;
  if (phase == "freezetime") return o.freezePlans ? freezePlan(ps, o, now) : std::nullopt;
  if (phase != "live" && phase != "bomb" && phase != "defuse") return std::nullopt;

  // Kills since the last pass switch at once to the killer.
  const Player* killer = nullptr;
  for (const Player& p : ps) {
    double prev = prevKills_.count(p.steamid) ? prevKills_[p.steamid] : 0;
    if (prev < p.roundKills) {
      heat_[p.steamid] += p.roundKills - prev;
      if (p.health > 0 && (!killer || p.roundKills > killer->roundKills)) killer = &p;
    }
    prevKills_[p.steamid] = p.roundKills;
  }
  if (killer) return AoSwitch{killer->slot, killer->name, "kill"};

  const json& bomb = member(state, "bomb");
  if (bomb.is_object()) {
    std::string bs = str(bomb, "state"), who = str(bomb, "player");
    if ((bs == "planting" || bs == "defusing") && !who.empty()) {
      std::string key = bs + who;
      if (key == lastBombTgt_) return std::nullopt;
      lastBombTgt_ = key;
      AoSwitch s{-1, "?", bs == "planting" ? "plant de la bombe" : "défuse"};
      for (const Player& p : ps)
        if (p.steamid == who) s = {p.slot, p.name, s.reason};
      return s;
    }
    lastBombTgt_.clear();
  }
  return score(state, ps, now);
}

std::optional<AoSwitch> AutoObserverLogic::freezePlan(const std::vector<Player>& ps,
                                                      const AoOptions& o, Clock::time_point now) {
  std::string first = o.mapSide == "ct" ? "CT" : "T", second = first == "CT" ? "T" : "CT";
  auto best = [&](const std::string& side) {
    const Player* b = nullptr;
    for (const Player& p : ps)
      if (p.team == side && p.slot >= 0 && (!b || p.matchKills > b->matchKills)) b = &p;
    return b;
  };
  if (freezeStep_ == 0) {
    freezeStep_ = 1;
    if (const Player* b = best(first))
      return AoSwitch{b->slot, b->name, "plan freezetime " + first + " (côté favorisé)"};
  } else if (freezeStep_ == 1 && secs(now - freezeSince_) > 3) {
    freezeStep_ = 2;
    if (const Player* b = best(second))
      return AoSwitch{b->slot, b->name, "plan freezetime " + second};
  }
  return std::nullopt;
}

std::optional<AoSwitch> AutoObserverLogic::score(const json& state, const std::vector<Player>& ps,
                                                 Clock::time_point now) {
  int observed = -1;
  bool observedDead = false;
  const json& player = member(state, "player");
  if (player.is_object()) {
    const json& slot = member(player, "observer_slot");
    observed = jsonInteger<int>(slot).value_or(-1);
    const json& st = member(player, "state");
    observedDead = st.is_object() && num(st, "health") <= 0;
  }
  double sinceSwitch = hasSwitched_ ? secs(now - lastSwitch_) : 1e9;
  if (hasHeat_) {
    double el = secs(now - lastHeat_);
    if (el > 0) {
      double f = std::pow(0.5, el / 12);
      for (auto it = heat_.begin(); it != heat_.end();) {
        it->second *= f;
        it = it->second < 0.05 ? heat_.erase(it) : std::next(it);
      }
    }
  }
  hasHeat_ = true;
  lastHeat_ = now;

  // The game has not shown the last pressed slot yet: the post is older
  // than the press, a new press now would only repeat it.
  if (hasSwitched_ && observed >= 0 && observed != lastTarget_ && now - lastSwitch_ < kAnswerTime)
    return std::nullopt;
  double minimum = 0;
  if (!observedDead) {
    if (sinceSwitch < 1) return std::nullopt;
    minimum = 45;
  }
  int ctAlive = 0, tAlive = 0;
  for (const Player& p : ps)
    if (p.health > 0) (p.team == "CT" ? ctAlive : tAlive)++;
  const json& bomb = member(state, "bomb");
  std::string carrier = str(bomb, "state") == "carried" ? str(bomb, "player") : "";
  std::vector<Nade> nades = parseGrenades(member(state, "grenades"));

  scores_.clear();
  const Player* best = nullptr;
  double bestTotal = 0;
  for (const Player& k : ps) {
    if (k.health <= 0 || k.slot < 0) continue;
    double duel = 0;
    if (k.hasPos)
      for (const Player& q : ps) {
        if (q.team == k.team || q.health <= 0 || !q.hasPos) continue;
        Vec diff = sub(q.pos, k.pos);
        double d = len(diff);
        if (d > 2600 || d < 1e-6) continue;
        Vec u{diff[0] / d, diff[1] / d, diff[2] / d};
        double aimP = 0, aimE = 0;
        if (k.hasFwd && len(k.fwd) >= 1e-6) aimP = dot(k.fwd, u) / len(k.fwd);
        if (q.hasFwd && len(q.fwd) >= 1e-6) aimE = -dot(q.fwd, u) / len(q.fwd);
        double closing = std::clamp(dot(sub(k.vel, q.vel), u), 0.0, 260.0);
        double v = 45 * (aimP - aimE) +
                   (std::max(0.0, 1800 - d) / 18) * (0.35 + 0.65 * std::max(0.0, aimP)) +
                   closing / 9 + 18 * (k.weapon - q.weapon) + 0.125 * (k.health - q.health);
        duel = std::max(duel, v);
      }
    double zone = 0;
    if (k.hasPos && !nades.empty()) {
      bool near = false;
      for (const Player& q : ps)
        if (q.team != k.team && q.health > 0 && q.hasPos && len(sub(q.pos, k.pos)) <= 2000) {
          near = true;
          break;
        }
      if (near) {
        double sum = 0;
        for (const Nade& n : nades) {
          double d = len(sub(n.pos, k.pos));
          if (d <= 900) sum += (1 - d / 900) * n.weight;
        }
        zone = std::min(14 * sum, 30.0);
      }
    }
    double heat = heat_.count(k.steamid) ? heat_[k.steamid] : 0;
    double total = duel + zone + 18 * k.roundKills + 22 * heat + 0.6 * std::min(k.matchKills, 30.0);
    if (k.flashed > 120) total -= 40;
    if (k.burning > 0) total -= 20;
    if ((k.team == "CT" && ctAlive == 1 && tAlive >= 2) ||
        (k.team == "T" && tAlive == 1 && ctAlive >= 2))
      total += 40;
    if (!carrier.empty() && k.steamid == carrier) total += 25;
    if (k.slot == lastTarget_) total += 25;
    scores_.push_back(fmt::format(
        "[ao] {:<10} slot={} hp={:.0f} duel={:.1f} zone={:.1f} total={:.1f} fwd={} pos={}", k.name,
        k.slot, k.health, duel, zone, total, k.hasFwd, k.hasPos));
    if (!best || total > bestTotal) best = &k, bestTotal = total;
  }
  int current = observed >= 0 ? observed : lastTarget_;
  if (!best || best->slot == current || bestTotal < minimum) return std::nullopt;
  if (!observedDead && hasSwitched_ && best->slot == prevTarget_ && now - lastSwitch_ < kBackAfter)
    return std::nullopt;
  std::string reason;
  if (observedDead)
    reason = "joueur observé éliminé";
  else if (bestTotal >= 90)
    reason = "duel imminent";
  else if (sinceSwitch >= 3.5)
    reason = "action probable";
  else
    return std::nullopt;
  return AoSwitch{best->slot, best->name, reason};
}

}  // namespace brivo::observer

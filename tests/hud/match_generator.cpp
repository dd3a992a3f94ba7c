#include "match_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace brivo::test {
namespace {

using ojson = nlohmann::ordered_json;

struct Vec {
  double x = 0, y = 0, z = 0;
};

std::string fmtVec(const Vec& v) {
  char b[96];
  std::snprintf(b, sizeof b, "%.2f, %.2f, %.2f", v.x, v.y, v.z);
  return b;
}
std::string fmtSecs(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", std::max(0.0, s));
  return b;
}
Vec lerp(const Vec& a, const Vec& b, double f) {
  return {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f};
}
Vec towards(const Vec& from, const Vec& to) {
  double dx = to.x - from.x, dy = to.y - from.y, dz = (to.z - from.z) * 0.1;
  double n = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (n < 1) return {1, 0, 0};
  return {dx / n, dy / n, dz / n};
}

// Places on de_mirage, in world units (the radar picture spans x -3230 to
// 1890 and y -3407 to 1713).
const Vec kTSpawn{1250, 20, -160}, kCtSpawn{-1620, -1980, -170};
const Vec kSiteA{-300, -2150, -170}, kSiteB{-2050, 380, -160}, kMid{-450, -650, -100};

struct ItemInfo {
  const char* type;
  int clipMax, reserve, price;
};
const std::map<std::string, ItemInfo> kItems = {
    {"weapon_knife", {"Knife", -1, -1, 0}},
    {"weapon_knife_t", {"Knife", -1, -1, 0}},
    {"weapon_glock", {"Pistol", 20, 120, 200}},
    {"weapon_usp_silencer", {"Pistol", 12, 24, 200}},
    {"weapon_p250", {"Pistol", 13, 26, 300}},
    {"weapon_ak47", {"Rifle", 30, 90, 2700}},
    {"weapon_m4a1_silencer", {"Rifle", 20, 80, 2900}},
    {"weapon_famas", {"Rifle", 25, 90, 2050}},
    {"weapon_galilar", {"Rifle", 35, 90, 1800}},
    {"weapon_awp", {"SniperRifle", 5, 30, 4750}},
    {"weapon_c4", {"C4", -1, -1, 0}},
    {"weapon_flashbang", {"Grenade", -1, 1, 200}},
    {"weapon_smokegrenade", {"Grenade", -1, 1, 300}},
    {"weapon_hegrenade", {"Grenade", -1, 1, 300}},
    {"weapon_molotov", {"Grenade", -1, 1, 400}},
    {"weapon_incgrenade", {"Grenade", -1, 1, 500}},
};

struct Player {
  std::string id, name;
  bool first = true;  // of the team that began on CT
  int index = 0;      // 0..4 within the team
  int slot = 0;
  int hp = 100, armor = 0;
  bool helmet = false, kit = false;
  int money = 800, kills = 0, assists = 0, deaths = 0, mvps = 0, score = 0;
  int roundKills = 0, roundHs = 0, roundDmg = 0, equip = 0;
  int flashed = 0, burning = 0;
  std::vector<std::string> items;  // weapon names, in the order the game lists them
  std::string active;
  Vec pos, fwd{1, 0, 0}, from, to;
  bool alive() const { return hp > 0; }
  bool has(const std::string& w) const {
    return std::find(items.begin(), items.end(), w) != items.end();
  }
};

bool isPrimary(const std::string& w) {
  auto t = std::string(kItems.at(w).type);
  return t == "Rifle" || t == "SniperRifle";
}

class Generator {
 public:
  explicit Generator(const MatchOptions& o) : rng_(o.seed), options_(o) {
    const char* first[] = {"Kestrel", "Vantage", "Orion", "Halcyon", "Brume"};
    const char* second[] = {"Silex", "Rafale", "Onyx", "Zephyr", "Cinder"};
    for (int i = 0; i < 10; ++i) {
      Player p;
      p.first = i < 5;
      p.index = i % 5;
      p.id = std::to_string(76561198100000000ULL + 7919ULL * (i + 1) + (o.seed % 1000) * 13ULL);
      p.name = p.first ? first[i] : second[i - 5];
      if (i == 2 && !o.oddName.empty()) p.name = o.oddName;
      players_.push_back(p);
      (p.first ? out_.firstTeam : out_.secondTeam).push_back(p.name);
    }
  }

  Match run() {
    assignSlots();
    for (auto& p : players_) {
      p.money = 800;
      resetLoadout(p);
    }
    giveBomb();
    spawn();
    for (auto& p : players_) p.to = kMid;
    observed_ = players_[0].id;
    mapPhase_ = "warmup";
    countdown("warmup", 45);
    emit(MatchMoment::Warmup);
    tick(20);
    moveAll(0.2);
    emit(MatchMoment::None);
    tick(25);
    mapPhase_ = "live";

    const auto& rounds = plan();
    for (size_t r = 0; r < rounds.size(); ++r) playRound(rounds[r], r + 1 == rounds.size());
    return std::move(out_);
  }

 private:
  // --- the course of the match ---
  // Which team wins each round: true for the team that began on CT.
  const std::vector<bool>& plan() {
    if (!planned_.empty()) return planned_;
    if (options_.overtime) {
      std::vector<bool> reg(24, false);
      std::fill(reg.begin(), reg.begin() + 12, true);
      std::shuffle(reg.begin(), reg.end(), rng_);
      std::vector<bool> ot = {true, true, true, false};
      std::shuffle(ot.begin(), ot.end(), rng_);
      planned_ = reg;
      planned_.insert(planned_.end(), ot.begin(), ot.end());
      planned_.push_back(true);  // 16:13
    } else {
      int lost = 5 + int(rng_() % 7);
      std::vector<bool> reg(12 + lost, false);
      std::fill(reg.begin(), reg.begin() + 12, true);
      std::shuffle(reg.begin(), reg.end(), rng_);
      planned_ = reg;
      planned_.push_back(true);  // 13:lost
    }
    return planned_;
  }

  bool ct(const Player& p) const { return p.first == firstCt_; }
  int scoreOf(bool ctSide) const { return (ctSide == firstCt_) ? scoreFirst_ : scoreSecond_; }
  int& lossesOf(bool ctSide) { return (ctSide == firstCt_) ? lossFirst_ : lossSecond_; }
  std::vector<Player*> side(bool ctSide, bool aliveOnly = true) {
    std::vector<Player*> out;
    for (auto& p : players_)
      if (ct(p) == ctSide && (!aliveOnly || p.alive())) out.push_back(&p);
    return out;
  }
  Player& byId(const std::string& id) {
    for (auto& p : players_)
      if (p.id == id) return p;
    return players_[0];
  }
  int roll(int n) { return int(rng_() % unsigned(n)); }
  bool chance(int percent) { return roll(100) < percent; }

  void tick(double s) { clock_ += s; }
  void countdown(const std::string& phase, double secs) {
    cdPhase_ = phase;
    phaseEnd_ = clock_ + secs;
  }

  void assignSlots() {
    int ctSlot = 1, tSlot = 6;
    for (auto& p : players_) p.slot = ct(p) ? ctSlot++ : (tSlot++ % 10);
  }

  void resetLoadout(Player& p) {
    p.items = {ct(p) ? "weapon_knife" : "weapon_knife_t",
               ct(p) ? "weapon_usp_silencer" : "weapon_glock"};
    p.armor = 0;
    p.helmet = false;
    p.kit = false;
    p.active = p.items[1];
  }

  void giveBomb() {
    for (auto& p : players_) std::erase(p.items, std::string("weapon_c4"));
    auto ts = side(false);
    Player* carrier = ts[roll(int(ts.size()))];
    carrier->items.push_back("weapon_c4");
    bomb_ = {{"state", "carried"}, {"position", fmtVec(carrier->pos)}, {"player", carrier->id}};
  }

  void spawn() {
    for (auto& p : players_) {
      Vec base = ct(p) ? kCtSpawn : kTSpawn;
      p.pos = {base.x + 60.0 * p.index - 120, base.y + 45.0 * ((p.index * 3) % 5) - 90, base.z};
      p.from = p.pos;
      p.fwd = towards(p.pos, kMid);
    }
  }

  int price(const std::string& w) const { return kItems.at(w).price; }

  void buy(Player& p, bool pistolRound) {
    bool isCt = ct(p);
    auto take = [&](const std::string& w) {
      if (p.money < price(w) || p.has(w)) return false;
      p.money -= price(w);
      p.items.push_back(w);
      return true;
    };
    bool hasPrimary = std::any_of(p.items.begin(), p.items.end(), isPrimary);
    if (!hasPrimary && !pistolRound) {
      std::string rifle = isCt ? "weapon_m4a1_silencer" : "weapon_ak47";
      if (p.index == 1 && p.money >= 4750 + 1000) rifle = "weapon_awp";
      std::string cheap = isCt ? "weapon_famas" : "weapon_galilar";
      if (p.money >= price(rifle) + 1000)
        take(rifle);
      else if (p.money >= price(cheap) + 650 && p.money >= 2600)
        take(cheap);
    }
    if (pistolRound && p.index % 2 == 1) {
      // Half the team takes a better pistol and utility instead of armour.
      std::replace(p.items.begin(), p.items.end(),
                   std::string(isCt ? "weapon_usp_silencer" : "weapon_glock"),
                   std::string("weapon_p250"));
      p.money -= 300;
    } else if (p.armor < 100 || !p.helmet) {
      if (!pistolRound && p.money >= 1000) {
        p.money -= 1000;
        p.armor = 100;
        p.helmet = true;
      } else if (p.money >= 650 && p.armor < 100) {
        p.money -= 650;
        p.armor = 100;
      }
    }
    if (p.money >= 300) take("weapon_smokegrenade");
    if (p.money >= 200) take("weapon_flashbang");
    if (p.money >= 600) take(isCt ? "weapon_incgrenade" : "weapon_molotov");
    if (p.money >= 800 && p.index % 2 == 0) take("weapon_hegrenade");
    if (isCt && !p.kit && p.money >= 400 && p.index % 2 == 0) {
      p.money -= 400;
      p.kit = true;
    }
    p.active = mainWeapon(p);
    equipValue(p);
  }
  std::string mainWeapon(const Player& p) const {
    for (auto& w : p.items)
      if (isPrimary(w)) return w;
    for (auto& w : p.items)
      if (std::string(kItems.at(w).type) == "Pistol") return w;
    return p.items.empty() ? "" : p.items[0];
  }
  void equipValue(Player& p) {
    int v = (p.helmet ? 1000 : p.armor > 0 ? 650 : 0) + (p.kit ? 400 : 0);
    for (auto& w : p.items) v += price(w);
    p.equip = v;
  }

  // --- one round ---
  void playRound(bool firstWins, bool last) {
    int r = round_ + 1;
    // Sides swap at half-time and in the middle of each overtime; money is
    // reset at the start of each half.
    if (r == 13 || (r > 24 && (r - 25) % 6 == 3)) {
      firstCt_ = !firstCt_;
      std::swap(lossFirst_, lossSecond_);
      assignSlots();
    }
    bool newHalf = r == 1 || r == 13 || (r > 24 && (r - 25) % 3 == 0);
    bool pistolRound = r == 1 || r == 13;
    for (auto& p : players_) {
      bool dead = !p.alive();
      if (newHalf) p.money = r > 24 ? 10000 : 800;
      // A new half (every side swap is one) starts from the pistols.
      if (dead || newHalf) resetLoadout(p);
      p.hp = 100;
      p.roundKills = p.roundHs = p.roundDmg = 0;
      p.flashed = p.burning = 0;
      equipValue(p);
    }
    if (newHalf) lossFirst_ = lossSecond_ = 1;
    grenades_ = ojson::object();
    roundObj_ = {{"phase", "freezetime"}};
    mapPhase_ = "live";
    spawn();
    giveBomb();
    if (!byId(observed_).alive()) observed_ = players_[0].id;
    countdown("freezetime", 20);
    emit(MatchMoment::BuyTime);
    tick(7);
    for (auto& p : players_) buy(p, pistolRound);
    emit(MatchMoment::Bought);
    tick(13);

    // How the round is won.
    bool winnerCt = firstWins == firstCt_;
    std::string how;
    if (winnerCt) {
      if (!ctDefuseSeen_)
        how = "ct_win_defuse";
      else
        how = chance(30) ? "ct_win_defuse" : chance(20) ? "ct_win_time" : "ct_win_elimination";
    } else {
      if (!tBombSeen_)
        how = "t_win_bomb";
      else
        how = chance(45) ? "t_win_bomb" : "t_win_elimination";
    }
    if (how == "ct_win_defuse") ctDefuseSeen_ = true;
    if (how == "t_win_bomb") tBombSeen_ = true;
    bool plants =
        how == "ct_win_defuse" || how == "t_win_bomb" || (how == "t_win_elimination" && chance(50));

    // Who dies, in order: true for a CT.
    int ctDeaths = 0, tDeaths = 0;
    if (how == "ct_win_elimination" || how == "ct_win_defuse") {
      tDeaths = 5;
      ctDeaths = roll(4);
    } else if (how == "t_win_elimination") {
      ctDeaths = 5;
      tDeaths = roll(4);
    } else if (how == "t_win_bomb") {
      ctDeaths = 1 + roll(3);
      tDeaths = roll(4);
    } else {  // time
      ctDeaths = roll(3);
      tDeaths = 1 + roll(3);
    }
    std::vector<bool> deaths;
    deaths.insert(deaths.end(), ctDeaths, true);
    deaths.insert(deaths.end(), tDeaths, false);
    std::shuffle(deaths.begin(), deaths.end(), rng_);
    // An eliminated side's last death ends the round.
    if (ctDeaths == 5 || tDeaths == 5) {
      bool loserCt = ctDeaths == 5;
      auto it = std::find(deaths.rbegin(), deaths.rend(), loserCt);
      std::iter_swap(it, deaths.rbegin());
    }
    size_t plantAt = deaths.size() / 2;
    if (plants) {
      // Someone of the T side is alive to plant, and for a defuse the last
      // T falls after the plant.
      auto tBefore = [&](size_t n) {
        return size_t(std::count(deaths.begin(), deaths.begin() + n, false));
      };
      while (plantAt > 0 && tBefore(plantAt) >= 5) --plantAt;
      if (how == "t_win_elimination" && plantAt == deaths.size()) --plantAt;
    }

    // Live play.
    roundObj_ = {{"phase", "live"}};
    countdown("live", 115);
    const Vec& target = chance(50) ? kSiteA : kSiteB;
    for (auto& p : players_) {
      p.from = p.pos;
      if (ct(p))
        p.to = p.index < 2 ? kSiteA : p.index == 2 ? kMid : kSiteB;
      else
        p.to = target;
      p.to = {p.to.x + 40.0 * (p.index - 2), p.to.y + 30.0 * ((p.index * 2) % 5 - 2), p.to.z};
    }
    double liveStart = clock_;
    auto progress = [&] { return std::min(1.0, (clock_ - liveStart) / 35.0); };
    tick(4);
    moveAll(progress());
    throwGrenade("smoke", kMid, side(false)[0]->id, 0.0);
    int flashId = throwGrenade("flashbang", lerp(kMid, target, 0.5), side(true)[0]->id, 0.0);
    emit(MatchMoment::None);
    tick(2);
    grenades_.erase(std::to_string(flashId));
    smokeBurns(2);
    moveAll(progress());
    emit(MatchMoment::None);

    bool planted = false;
    std::string plantedAt;
    for (size_t i = 0; i <= deaths.size(); ++i) {
      if (plants && !planted && i == plantAt) {
        plant(target);
        planted = true;
      }
      if (i == deaths.size()) break;
      tick(planted ? 3 : 5);
      smokeBurns(planted ? 3 : 5);
      if (!planted) moveAll(progress());
      killOne(deaths[i], planted);
    }

    // The end.
    if (how == "ct_win_defuse") {
      auto cts = side(true);
      Player* d = cts[0];
      for (auto* c : cts)
        if (c->kit) d = c;
      d->pos = {target.x + 20, target.y - 15, target.z};
      d->active = d->items.empty() ? "" : d->items[0];
      observed_ = d->id;
      double secs = d->kit ? 5 : 10;
      tick(2);
      bomb_ = {{"state", "defusing"},
               {"position", bomb_["position"]},
               {"countdown", fmtSecs(secs)},
               {"player", d->id}};
      countdown("defuse", secs);
      emit(MatchMoment::Defusing).bombState = "defusing";
      tick(secs);
      d->score += 2;
      bomb_ = {{"state", "defused"}, {"position", bomb_["position"]}};
      roundObj_["bomb"] = "defused";
    } else if (how == "t_win_bomb") {
      clock_ = std::max(clock_, bombAt_ + 40);
      bomb_ = {{"state", "exploded"}, {"position", bomb_["position"]}};
      roundObj_["bomb"] = "exploded";
    } else if (how == "ct_win_time") {
      clock_ = std::max(clock_, phaseEnd_);
    }
    endRound(winnerCt, how, planted, last);
  }

  void plant(const Vec& site) {
    auto ts = side(false);
    Player* planter = ts[0];
    for (auto* t : ts)
      if (t->has("weapon_c4")) planter = t;
    if (!planter->has("weapon_c4")) planter->items.push_back("weapon_c4");
    planter->pos = {site.x + 10, site.y + 5, site.z};
    planter->active = "weapon_c4";
    observed_ = planter->id;
    tick(3);
    bomb_ = {{"state", "planting"},
             {"position", fmtVec(planter->pos)},
             {"countdown", "3.0"},
             {"player", planter->id}};
    emit(MatchMoment::Planting).bombState = "planting";
    tick(3.2);
    std::erase(planter->items, std::string("weapon_c4"));
    planter->active = mainWeapon(*planter);
    planter->score += 2;
    equipValue(*planter);
    bomb_ = {{"state", "planted"}, {"position", fmtVec(planter->pos)}, {"countdown", "40.0"}};
    bombAt_ = clock_;
    roundObj_["bomb"] = "planted";
    countdown("bomb", 40);
    emit(MatchMoment::Planted).bombState = "planted";
  }

  void killOne(bool victimCt, bool planted) {
    auto victims = side(victimCt), killers = side(!victimCt);
    Player& v = *victims[roll(int(victims.size()))];
    Player& k = *killers[roll(int(killers.size()))];
    // Grenade kills now and then: an HE bursting where the victim stands, or
    // a fire the victim burns in.
    int kind = roll(100);
    bool he = kind < 12 && k.has("weapon_hegrenade");
    bool fire = !he && kind < 22 && v.alive();
    std::string weapon = k.active;
    if (he) {
      int id = throwGrenade("frag", v.pos, k.id, 0.0);
      emit(MatchMoment::None);
      tick(1);
      grenades_.erase(std::to_string(id));
      std::erase(k.items, std::string("weapon_hegrenade"));
      weapon = "hegrenade";
    } else if (fire) {
      std::string nade = ct(k) ? "weapon_incgrenade" : "weapon_molotov";
      std::erase(k.items, nade);
      ojson flames = ojson::object();
      for (int f = 0; f < 6; ++f)
        flames["flame_" + std::to_string(f)] =
            fmtVec({v.pos.x + 35.0 * std::cos(f), v.pos.y + 35.0 * std::sin(f), v.pos.z});
      grenades_[std::to_string(++grenadeId_)] = {
          {"owner", k.id}, {"lifetime", "2.1"}, {"type", "inferno"}, {"flames", flames}};
      fires_[grenadeId_] = 2.1;
      v.burning = 180;
      weapon = ct(k) ? "incgrenade" : "molotov";
    }
    bool hs = !he && !fire && chance(45);
    int dmg = v.hp;
    k.kills++;
    k.roundKills++;
    if (hs) k.roundHs++;
    k.roundDmg += dmg;
    k.score += 2;
    k.money = std::min(16000, k.money + (k.active == "weapon_awp" ? 100 : 300));
    if (chance(30) && killers.size() > 1) {
      Player& a = *killers[(std::find(killers.begin(), killers.end(), &k) - killers.begin() + 1) %
                           killers.size()];
      a.assists++;
      a.score++;
    }
    k.flashed = chance(12) ? 160 : 0;
    k.fwd = towards(k.pos, v.pos);
    v.hp = 0;
    v.armor = 0;
    v.helmet = false;
    v.kit = false;
    v.deaths++;
    bool hadBomb = v.has("weapon_c4");
    v.items.clear();
    v.active.clear();
    if (hadBomb && !planted) bomb_ = {{"state", "dropped"}, {"position", fmtVec(v.pos)}};
    if (observed_ == v.id || chance(35)) observed_ = k.id;
    if (!weapon.empty() && weapon.rfind("weapon_", 0) == 0) weapon = weapon.substr(7);
    if (planted) bomb_["countdown"] = fmtSecs(40 - (clock_ - bombAt_));
    auto& post = emit(MatchMoment::Kill);
    std::string pair = k.id + ">" + v.id;
    post.kill = {k.name, v.name, k.id, v.id, ct(k), hs, weapon, pairs_.insert(pair).second};
    for (auto& p : players_) p.flashed = 0;
    v.burning = 0;
    // The bomb is picked up again.
    if (bomb_["state"] == "dropped") {
      auto ts = side(false);
      if (!ts.empty()) {
        Player* c = ts[roll(int(ts.size()))];
        c->items.push_back("weapon_c4");
        bomb_ = {{"state", "carried"}, {"position", fmtVec(c->pos)}, {"player", c->id}};
      }
    }
  }

  void endRound(bool winnerCt, const std::string& how, bool planted, bool last) {
    int r = round_ + 1;
    bool winnerFirst = winnerCt == firstCt_;
    (winnerFirst ? scoreFirst_ : scoreSecond_)++;
    round_ = r;
    wins_[r] = how;
    out_.roundWins.push_back(how);
    // Money: the winners' reward, the losers' bonus growing with their losses.
    int& lw = lossesOf(winnerCt);
    int& ll = lossesOf(!winnerCt);
    lw = 0;
    ll = std::min(5, ll + 1);
    int reward = (how == "t_win_bomb" || how == "ct_win_defuse") ? 3500 : 3250;
    int bonus = 1400 + 500 * std::min(4, ll - 1);
    for (auto& p : players_) {
      if (ct(p) == winnerCt)
        p.money += reward;
      else if (!(how == "ct_win_time" && p.alive()))
        p.money += bonus + (planted && !ct(p) ? 600 : 0);
      p.money = std::min(16000, p.money);
    }
    // The round's MVP: the winner with most kills, then most damage.
    auto winners = side(winnerCt, false);
    Player* mvp = *std::max_element(winners.begin(), winners.end(), [](Player* a, Player* b) {
      return std::tie(a->roundKills, a->roundDmg) < std::tie(b->roundKills, b->roundDmg);
    });
    mvp->mvps++;
    roundObj_["phase"] = "over";
    roundObj_["win_team"] = winnerCt ? "CT" : "T";
    for (auto& p : players_) {
      p.flashed = 0;
      p.burning = 0;
    }
    grenades_ = ojson::object();
    bool intermission = r == 12 || (r >= 24 && (r - 24) % 3 == 0);
    mapPhase_ = last ? "gameover" : intermission ? "intermission" : "live";
    countdown("over", last ? 15 : intermission ? 15 : 7);
    tick(0.5);
    auto& post = emit(last ? MatchMoment::GameOver : MatchMoment::RoundOver);
    post.winHow = how;
    tick(3);
    emit(MatchMoment::None);
    tick(last ? 10 : 3.5);
  }

  // --- grenades and movement ---
  int throwGrenade(const std::string& type, const Vec& at, const std::string& owner,
                   double effect) {
    int id = ++grenadeId_;
    Vec from = byId(owner).pos;
    Vec mid = lerp(from, at, 0.85);
    grenades_[std::to_string(id)] = {{"owner", owner},
                                     {"position", fmtVec({mid.x, mid.y, mid.z + 90})},
                                     {"velocity", fmtVec(towards(from, at))},
                                     {"lifetime", "0.8"},
                                     {"type", type},
                                     {"effecttime", fmtSecs(effect)}};
    if (type == "smoke") smokes_[id] = {at, 0.0};
    return id;
  }
  // Smokes land, then bloom for 18 seconds; fires burn out after 7.
  void smokeBurns(double secs) {
    for (auto it = fires_.begin(); it != fires_.end();) {
      auto key = std::to_string(it->first);
      it->second += secs;
      if (it->second > 7 || !grenades_.contains(key)) {
        grenades_.erase(key);
        it = fires_.erase(it);
      } else {
        grenades_[key]["lifetime"] = fmtSecs(it->second);
        ++it;
      }
    }
    for (auto it = smokes_.begin(); it != smokes_.end();) {
      auto key = std::to_string(it->first);
      if (!grenades_.contains(key)) {
        it = smokes_.erase(it);
        continue;
      }
      it->second.second += secs;
      if (it->second.second > 20) {
        grenades_.erase(key);
        it = smokes_.erase(it);
        continue;
      }
      auto& g = grenades_[key];
      g["position"] = fmtVec(it->second.first);
      g["velocity"] = "0.00, 0.00, 0.00";
      g["lifetime"] = fmtSecs(it->second.second + 0.8);
      g["effecttime"] = fmtSecs(it->second.second);
      ++it;
    }
  }

  void moveAll(double f) {
    for (auto& p : players_) {
      if (!p.alive()) continue;
      Vec next = lerp(p.from, p.to, f);
      Vec wobble{std::sin(clock_ + p.index) * 12, std::cos(clock_ * 0.7 + p.index) * 12, 0};
      next = {next.x + wobble.x, next.y + wobble.y, next.z};
      p.fwd = f >= 1 ? towards(p.pos, ct(p) ? kTSpawn : kCtSpawn) : towards(p.pos, next);
      p.pos = next;
    }
    if (bomb_["state"] == "carried") bomb_["position"] = fmtVec(byId(bomb_["player"]).pos);
  }

  // --- documents ---
  ojson team(bool ctSide) {
    return {{"score", scoreOf(ctSide)},
            {"consecutive_round_losses", lossesOf(ctSide)},
            {"timeouts_remaining", 1},
            {"matches_won_this_series", 0}};
  }
  ojson weapons(const Player& p) {
    ojson w = ojson::object();
    int n = 0;
    for (auto& name : p.items) {
      const ItemInfo& info = kItems.at(name);
      ojson e = {{"name", name}, {"paintkit", "default"}, {"type", info.type}};
      if (info.clipMax > 0) {
        e["ammo_clip"] = info.clipMax;
        e["ammo_clip_max"] = info.clipMax;
      }
      if (info.reserve > 0) e["ammo_reserve"] = info.reserve;
      e["state"] = name == p.active ? "active" : "holstered";
      w["weapon_" + std::to_string(n++)] = e;
    }
    return w;
  }
  ojson state(const Player& p, bool observedBlock) {
    ojson s = {{"health", p.hp}, {"armor", p.armor}, {"helmet", p.helmet}};
    if (p.kit) s["defusekit"] = true;
    s["flashed"] = p.flashed;
    if (observedBlock) s["smoked"] = 0;
    s["burning"] = p.burning;
    s["money"] = p.money;
    s["round_kills"] = p.roundKills;
    s["round_killhs"] = p.roundHs;
    s["round_totaldmg"] = p.roundDmg;
    s["equip_value"] = p.equip;
    return s;
  }
  // The post's time in seconds; never the same twice, so a reader can tell
  // one post from the next.
  long long stamp() {
    stamp_ = std::max(stamp_ + 1, 1765900000 + static_cast<long long>(clock_));
    return stamp_;
  }
  ojson document() {
    ojson d;
    d["provider"] = {{"name", "Counter-Strike: Global Offensive"},
                     {"appid", 730},
                     {"version", 14108},
                     {"steamid", "76561198099999999"},
                     {"timestamp", stamp()}};
    ojson m;
    m["mode"] = "competitive";
    m["name"] = "de_mirage";
    m["phase"] = mapPhase_;
    m["round"] = round_;
    m["team_ct"] = team(true);
    m["team_t"] = team(false);
    m["num_matches_to_win_series"] = 0;
    m["current_spectators"] = 1;
    m["souvenirs_total"] = 0;
    if (!wins_.empty()) {
      ojson w;
      for (auto& [n, v] : wins_) w[std::to_string(n)] = v;
      m["round_wins"] = w;
    }
    d["map"] = m;
    if (!roundObj_.is_null()) d["round"] = roundObj_;
    const Player& o = byId(observed_);
    d["player"] = {{"steamid", o.id},         {"name", o.name},
                   {"observer_slot", o.slot}, {"team", ct(o) ? "CT" : "T"},
                   {"activity", "playing"},   {"state", state(o, true)},
                   {"spectarget", o.id},      {"position", fmtVec(o.pos)},
                   {"forward", fmtVec(o.fwd)}};
    ojson all = ojson::object();
    for (const auto& p : players_)
      all[p.id] = {{"name", p.name},
                   {"observer_slot", p.slot},
                   {"team", ct(p) ? "CT" : "T"},
                   {"state", state(p, false)},
                   {"match_stats",
                    {{"kills", p.kills},
                     {"assists", p.assists},
                     {"deaths", p.deaths},
                     {"mvps", p.mvps},
                     {"score", p.score}}},
                   {"weapons", weapons(p)},
                   {"position", fmtVec(p.pos)},
                   {"forward", fmtVec(p.fwd)}};
    d["allplayers"] = all;
    d["phase_countdowns"] = {{"phase", cdPhase_}, {"phase_ends_in", fmtSecs(phaseEnd_ - clock_)}};
    d["grenades"] = grenades_;
    d["bomb"] = bomb_;
    return d;
  }

  // What changed since the last post, as the game reports it: the old value
  // of each changed member under `previously`, `true` for each new member
  // under `added` (and for a removed object under `previously`).
  static void delta(const ojson& before, const ojson& now, ojson& prev, ojson& added) {
    for (auto it = now.begin(); it != now.end(); ++it) {
      auto o = before.find(it.key());
      if (o == before.end()) {
        added[it.key()] = true;
      } else if (o->is_object() && it->is_object()) {
        ojson p = ojson::object(), a = ojson::object();
        delta(*o, *it, p, a);
        if (!p.empty()) prev[it.key()] = p;
        if (!a.empty()) added[it.key()] = a;
      } else if (*o != *it) {
        prev[it.key()] = *o;
      }
    }
    for (auto it = before.begin(); it != before.end(); ++it)
      if (!now.contains(it.key())) prev[it.key()] = it->is_object() ? ojson(true) : *it;
  }

  MatchPost& emit(MatchMoment moment) {
    ojson d = document();
    ojson body = d;
    body.erase("provider");
    if (!last_.is_null()) {
      ojson prev = ojson::object(), added = ojson::object();
      delta(last_, body, prev, added);
      if (!prev.empty()) d["previously"] = prev;
      if (!added.empty()) d["added"] = added;
    }
    last_ = std::move(body);
    MatchPost p;
    p.doc = std::move(d);
    p.moment = moment;
    p.round =
        (roundObj_.is_object() && roundObj_.value("phase", "") == "over") ? round_ : round_ + 1;
    p.ctScore = scoreOf(true);
    p.tScore = scoreOf(false);
    p.firstTeamOnCt = firstCt_;
    p.observed = byId(observed_).name;
    if (bomb_.is_object()) p.bombState = bomb_.value("state", "");
    out_.posts.push_back(std::move(p));
    return out_.posts.back();
  }

  std::mt19937 rng_;
  MatchOptions options_;
  std::vector<bool> planned_;
  std::vector<Player> players_;
  Match out_;
  bool firstCt_ = true;
  int scoreFirst_ = 0, scoreSecond_ = 0;
  int lossFirst_ = 1, lossSecond_ = 1;
  int round_ = 0;  // rounds completed
  std::map<int, std::string> wins_;
  double clock_ = 0, phaseEnd_ = 0, bombAt_ = 0;
  std::string mapPhase_, cdPhase_, observed_;
  ojson roundObj_;
  ojson grenades_ = ojson::object();
  ojson bomb_ = ojson::object();
  std::map<int, std::pair<Vec, double>> smokes_;
  std::map<int, double> fires_;  // inferno id -> seconds burning
  int grenadeId_ = 100;
  long long stamp_ = 0;
  ojson last_;
  std::set<std::string> pairs_;
  bool ctDefuseSeen_ = false, tBombSeen_ = false;
};

}  // namespace

Match generateMatch(const MatchOptions& options) { return Generator(options).run(); }

}  // namespace brivo::test

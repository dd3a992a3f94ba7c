/*
 * Builds a match history from a demo and prints it as JSON. The reader calls the translator, which
 * keeps slot, team, warm-up and round state and hands typed events to the builder, which adds them
 * up. A round's end can be told by an event or by a counter, so the counter's version is held back
 * until it is known not to be a double. That makes order matter: finish must run after the parse
 * and before the history is taken, or the last round may be lost.
 */
#include "demo/history.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

namespace brivo::demo {

namespace {

struct WeaponType {
  std::string_view name;
  int type;
};

// Several names may share a number, such as molotov and the inferno it leaves, both 502. The array
// size must match the entries: a spare slot would hold an empty name.
constexpr std::array<WeaponType, 49> kWeapons{{
    {"hkp2000", 1},
    {"glock", 2},
    {"p250", 3},
    {"deagle", 4},
    {"fiveseven", 5},
    {"elite", 6},
    {"tec9", 7},
    {"cz75a", 8},
    {"usp_silencer", 9},
    {"usp_silencer_off", 9},
    {"revolver", 10},
    {"mp7", 101},
    {"mp9", 102},
    {"bizon", 103},
    {"mac10", 104},
    {"ump45", 105},
    {"p90", 106},
    {"mp5sd", 107},
    {"sawedoff", 201},
    {"nova", 202},
    {"mag7", 203},
    {"xm1014", 204},
    {"m249", 205},
    {"negev", 206},
    {"galilar", 301},
    {"famas", 302},
    {"ak47", 303},
    {"m4a1", 304},
    {"m4a1_silencer", 305},
    {"m4a1_silencer_off", 305},
    {"ssg08", 306},
    {"sg556", 307},
    {"aug", 308},
    {"awp", 309},
    {"scar20", 310},
    {"g3sg1", 311},
    {"taser", 401},
    {"c4", 404},
    {"planted_c4", 404},
    {"decoy", 501},
    {"molotov", 502},
    {"inferno", 502},
    {"incgrenade", 503},
    {"flashbang", 504},
    {"smokegrenade", 505},
    {"hegrenade", 506},
    {"knifegg", 405},
    {"bayonet", 405},
    {"melee", 405},
}};

// The reverse table, with one icon for each number. Types 414, 417, 418 and 419 are not produced
// by kWeapons; they matter to callers that fill in the equipment number themselves.
constexpr std::array<std::pair<int, std::string_view>, 47> kIcons{{
    {1, "hkp2000"},      {2, "glock"},          {3, "p250"},        {4, "deagle"},
    {5, "fiveseven"},    {6, "elite"},          {7, "tec9"},        {8, "cz75a"},
    {9, "usp_silencer"}, {10, "revolver"},      {101, "mp7"},       {102, "mp9"},
    {103, "bizon"},      {104, "mac10"},        {105, "ump45"},     {106, "p90"},
    {107, "mp5sd"},      {201, "sawedoff"},     {202, "nova"},      {203, "mag7"},
    {204, "xm1014"},     {205, "m249"},         {206, "negev"},     {301, "galilar"},
    {302, "famas"},      {303, "ak47"},         {304, "m4a1"},      {305, "m4a1_silencer"},
    {306, "ssg08"},      {307, "sg556"},        {308, "aug"},       {309, "awp"},
    {310, "scar20"},     {311, "g3sg1"},        {401, "taser"},     {404, "c4"},
    {405, "knife"},      {414, "knife"},        {417, "knife"},     {418, "knife"},
    {419, "knife"},      {501, "decoy"},        {502, "molotov"},   {503, "incgrenade"},
    {504, "flashbang"},  {505, "smokegrenade"}, {506, "hegrenade"},
}};

std::string key(const DemoPlayer& p) { return std::to_string(p.steamId); }

// The number decides first; the name is a fallback for sources that spell weapons differently, so
// "Incendiary Grenade" with number 0 still matches. The lambda takes an unsigned char because
// std::tolower is undefined for negative values.
bool isUtility(int equipment, std::string_view weaponName) {
  if (equipment == 502 || equipment == 503 || equipment == 506) return true;
  std::string lower(weaponName);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  for (std::string_view w : {"inferno", "molotov", "incendiary", "hegrenade"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// "weapon_knife_t" loses its prefix, misses the table as "knife_t" and gets 405 from the knife
// fallback, so new knife names need no entry.
int weaponEquipment(std::string_view name) {
  if (name.starts_with("weapon_")) name.remove_prefix(7);
  for (const auto& w : kWeapons)
    if (w.name == name) return w.type;
  if (name.starts_with("knife")) return 405;
  return 0;
}

std::string_view weaponIcon(int equipment) {
  for (const auto& [t, icon] : kIcons)
    if (t == equipment) return icon;
  return {};
}

// Discards what was gathered before the match began, but keeps the map name, which comes from the
// header.
void DemoHistoryBuilder::onMatchStart() {
  counter_ = 0;
  h_.rounds.clear();
  h_.stats.clear();
  h_.kills.clear();
}

void DemoHistoryBuilder::onKill(const KillEvent& e) {
  if (e.at.warmup) return;
  // Counted before the checks below, so an assist stands even when the death has no icon or no
  // known victim and is not listed.
  if (e.assister) ++h_.stats[key(*e.assister)].assists;
  std::string_view icon = weaponIcon(e.equipment);
  if (icon.empty() || !e.victim) return;
  DemoKill k;
  k.w = icon;
  if (e.assister) {
    k.a = key(*e.assister);
    k.f = e.flashAssist;
  }
  // One entry per victim and round: a second death under the same round count replaces the first.
  h_.kills[std::to_string(e.at.roundsCompleted) + "|" + key(*e.victim)] = std::move(k);
}

void DemoHistoryBuilder::onFlash(const FlashEvent& e) {
  // Equal teams also rule out a player blinding himself, and two players whose teams are both
  // still unknown (0).
  if (!e.player || !e.attacker || e.player->team == e.attacker->team) return;
  if (e.durationNs > 899'999'999) ++h_.stats[key(*e.attacker)].blinded;
}

void DemoHistoryBuilder::onHurt(const HurtEvent& e) {
  if (!e.player || !e.attacker || e.player->team == e.attacker->team) return;
  if (isUtility(e.equipment, e.weaponName)) h_.stats[key(*e.attacker)].utilDmg += e.healthTaken;
}

// A winner other than the two teams adds no round and leaves the numbering untouched. Reasons
// without a case of their own count as elimination.
void DemoHistoryBuilder::onRoundEnd(const RoundEndEvent& e) {
  std::string side;
  if (e.winner == kTeamT) side = "t";
  if (e.winner == kTeamCT) side = "ct";
  if (side.empty()) return;
  std::string how = e.reason == 1    ? "bomb"
                    : e.reason == 7  ? "defuse"
                    : e.reason == 12 ? "time"
                                     : "elimination";
  ++counter_;
  h_.rounds.push_back({counter_, side, how});
}

void DemoEventTranslator::onPlayerInfo(int slot, const PlayerInfo& p) {
  steamIds_[slot] = p.steamId;
}

// The low byte is the slot, so 259 (0x103) means slot 3. Low 16 bits all set mean no player, as
// with 65535, even if slot 255 were known. A player without a known team gets team 0.
std::optional<DemoPlayer> DemoEventTranslator::player(const GameEvent& e,
                                                      std::string_view k) const {
  int64_t slot = e.integer(k, -1);
  if (slot < 0) return std::nullopt;
  auto it = steamIds_.find(int(slot & 0xff));
  if (it == steamIds_.end() || (slot & 0xffff) == 0xffff) return std::nullopt;
  DemoPlayer p;
  p.steamId = it->second;
  auto t = teams_.find(int(slot & 0xff));
  p.team = t == teams_.end() ? 0 : t->second;
  return p;
}

// A round ended by the counter waits a little for the round_end event that
// may tell the same end a few ticks later; it is delivered once that time has
// passed, before a new match starts, or at the end of the demo.
void DemoEventTranslator::flushBefore(int32_t tick) {
  // The sum is done in 64 bits so that it cannot overflow. A round pending since tick 1000 is
  // still held at 1128 and delivered at 1129.
  if (!pending_ || int64_t(tick) <= int64_t(pendingTick_) + kRoundEndEventTicks) return;
  flushPending();
}

void DemoEventTranslator::flushPending() {
  if (!pending_) return;
  out_.onRoundEnd(*pending_);
  pending_.reset();
}

void DemoEventTranslator::finish() { flushPending(); }

void DemoEventTranslator::onGameRules(const GameRulesState& g) {
  flushBefore(g.tick);
  if (g.hasRoundEndCount) {
    // The first value seen is just a baseline, since a recording may start mid-match. Only a step
    // of exactly one makes a round; any other change just moves the baseline.
    if (roundEndCount_ && g.roundEndCount == *roundEndCount_ + 1 && !roundEndEvents_) {
      flushPending();
      pending_ = RoundEndEvent{g.winReason, g.winner};
      pendingTick_ = g.tick;
    }
    roundEndCount_ = g.roundEndCount;
  }
  // Leaving warm-up with no round played is the match start. The pending round goes out first, so
  // that the reset wipes it instead of letting it land in the new match.
  if (warmup_ && !g.warmup && g.roundsPlayed == 0) {
    flushPending();
    out_.onMatchStart();
  }
  warmup_ = g.warmup;
  // Round_end events, where the demo has them, count the rounds themselves.
  if (!roundEndEvents_) rounds_ = g.roundsPlayed;
}

void DemoEventTranslator::onPlayerController(const PlayerControllerState& c) {
  // Controller entities are numbered from 1 and slots from 0: entity 5 is slot 4.
  if (c.entity < 1) return;
  teams_[c.entity - 1] = c.team;
  // Fills a gap only; a SteamID already known for the slot is kept.
  if (c.steamId && !steamIds_.count(c.entity - 1)) steamIds_[c.entity - 1] = c.steamId;
}

void DemoEventTranslator::onGameEvent(const GameEvent& e) {
  const std::string& n = e.name;
  if (n == "round_end") {
    roundEndEvents_ = true;
    // Without this reset the round would be counted twice.
    pending_.reset();  // the same round, told by its event
  } else {
    flushBefore(e.tick);
  }
  if (n == "round_announce_match_start" || n == "begin_new_match") {
    flushPending();
    warmup_ = false;
    rounds_ = 0;
    out_.onMatchStart();
  } else if (n == "round_announce_warmup") {
    warmup_ = true;
  } else if (n == "warmup_end") {
    warmup_ = false;
  } else if (n == "player_team") {
    int64_t slot = e.integer("userid", -1);
    if (slot >= 0) teams_[int(slot & 0xff)] = int(e.integer("team", 0));
  } else if (n == "player_death") {
    KillEvent k;
    // rounds_ counts completed rounds, so a kill in the first round is filed under 0.
    k.at = moment();
    k.equipment = weaponEquipment(e.text("weapon"));
    k.victim = player(e, "userid");
    k.killer = player(e, "attacker");
    k.assister = player(e, "assister");
    k.flashAssist = e.integer("assistedflash", 0) != 0;
    out_.onKill(k);
  } else if (n == "player_blind") {
    FlashEvent f;
    f.at = moment();
    f.player = player(e, "userid");
    f.attacker = player(e, "attacker");
    // Seconds to nanoseconds: 2.5 becomes 2,500,000,000.
    f.durationNs = int64_t(e.number("blind_duration") * 1e9);
    out_.onFlash(f);
  } else if (n == "player_hurt") {
    HurtEvent h;
    h.at = moment();
    h.player = player(e, "userid");
    h.attacker = player(e, "attacker");
    h.weaponName = e.text("weapon");
    h.equipment = weaponEquipment(h.weaponName);
    // Capped at 100 so that one hit cannot add more than that to the utility damage.
    h.healthTaken = int(std::clamp<int64_t>(e.integer("dmg_health", 0), 0, 100));
    out_.onHurt(h);
  } else if (n == "round_end") {
    out_.onRoundEnd({int(e.integer("reason", 0)), int(e.integer("winner", 0))});
    // Raised after delivery; onGameRules no longer overwrites it once a round_end has been seen.
    ++rounds_;
  }
}

namespace {

template <class File>
Status parseHistory(File& file, DemoHistory& out) {
  DemoHistoryBuilder b;
  DemoEventTranslator t(b);
  DemoReader r(file, t);
  Status s = r.run();
  // Must precede take, which moves the history out of the builder. Both run even when the status
  // is an error, so a damaged file still yields its rounds.
  t.finish();
  out = b.take();
  return s;
}

template <class File>
std::string mapName(File& file) {
  struct HeaderOnly : DemoSink {
    std::optional<std::string> map;
    void onHeader(const DemoHeader& h) override { map = h.mapName; }
  } sink;
  DemoReader r(file, sink);
  // Reads step by step and stops at the header, sparing the rest of the demo. An error or the end
  // of the file leaves map unset, which gives an empty name.
  while (!sink.map) {
    auto more = r.next();
    if (!more || !*more) break;
  }
  return sink.map.value_or("");
}

}  // namespace

Status parseDemoHistory(std::span<const uint8_t> file, DemoHistory& out) {
  return parseHistory(file, out);
}

Status parseDemoHistory(DemoInput& file, DemoHistory& out) { return parseHistory(file, out); }

std::string demoMapName(std::span<const uint8_t> file) { return mapName(file); }

std::string demoMapName(DemoInput& file) { return mapName(file); }

// ordered_json keeps the insertion order of the fields. Kills are sorted as text, so round 10
// comes before round 2, and "a" and "f" are left out when empty or false.
std::string demoHistoryJson(const DemoHistory& h) {
  using J = nlohmann::ordered_json;
  J rounds = J::array();
  for (const auto& r : h.rounds) rounds.push_back(J{{"n", r.n}, {"side", r.side}, {"how", r.how}});
  J stats = J::object();
  for (const auto& [id, s] : h.stats)
    stats[id] = J{{"blinded", s.blinded}, {"utilDmg", s.utilDmg}, {"assists", s.assists}};
  J kills = J::object();
  for (const auto& [k, v] : h.kills) {
    J o{{"w", v.w}};
    if (!v.a.empty()) o["a"] = v.a;
    if (v.f) o["f"] = true;
    kills[k] = std::move(o);
  }
  J out{{"map", h.map},
        {"count", h.rounds.size()},
        {"rounds", rounds},
        {"stats", stats},
        {"kills", kills}};
  // With the replace handler, bytes that are not valid UTF-8, in a map name for instance, become
  // U+FFFD; the default handler would throw.
  return out.dump(2, ' ', false, J::error_handler_t::replace) + "\n";
}

}  // namespace brivo::demo

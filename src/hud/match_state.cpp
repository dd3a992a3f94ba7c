/*
 * Checks game posts and turns a stream of them into one current document and a list of finished
 * rounds. ingest parses and authenticates without the lock, then swaps the document in and derives
 * the round data under a single hold of mu_, so a snapshot shows a document together with the
 * history that includes it. trackRounds feeds the same derivation but leaves the stored document
 * alone. Log calls come after the lock is released, so readers do not wait on the logger.
 */
#include "hud/match_state.h"

#include <algorithm>
#include <cctype>

#include "common/strings.h"
#include "hud/json_text.h"
#include "hud/options.h"

namespace brivo::hud {

namespace {

std::string strMember(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A missing or non-numeric score counts as 0, so a post without scores gives round 0, which is not
// recorded.
long long scoreOf(const json& map, const char* team) {
  auto t = map.find(team);
  if (t == map.end() || !t->is_object()) return 0;
  auto s = t->find("score");
  if (s == t->end() || !s->is_number()) return 0;
  return jsonInt(*s);
}

}  // namespace

MatchState::MatchState(std::string gsiToken, LoggerPtr log)
    : token_(std::move(gsiToken)),
      log_(log ? std::move(log) : makeNullLogger()),
      state_(std::make_shared<const json>(json::object())) {}

IngestResult MatchState::ingest(std::string_view body) {
  // Nesting is measured on the raw text, before a document is built from it. The false passed to
  // parse makes bad JSON come back as a discarded value instead of an exception.
  if (!jsonDepthWithin(body, kMaxJsonDepth)) return IngestResult::Ignored;
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return IngestResult::Ignored;
  auto auth = doc.find("auth");
  if (auth == doc.end() || !auth->is_object()) return IngestResult::Refused;
  auto tok = auth->find("token");
  if (tok == auth->end() || !tok->is_string() || tok->get_ref<const std::string&>() != token_)
    return IngestResult::Refused;
  // Erased before the document is shared, so the token reaches neither state() nor snapshot().
  doc.erase("auth");

  auto stored = std::make_shared<const json>(std::move(doc));
  bool first = false;
  std::optional<NewRound> round;
  {
    std::lock_guard lk(mu_);
    first = !gsiSeen_;
    gsiSeen_ = true;
    state_ = stored;
    round = trackRoundsLocked(*stored);
  }
  if (first) log_->info("HUD : CS2 connecté — données GSI reçues.");
  logRound(round);
  return IngestResult::Stored;
}

void MatchState::trackRounds(const json& doc) {
  std::optional<NewRound> round;
  {
    std::lock_guard lk(mu_);
    round = trackRoundsLocked(doc);
  }
  logRound(round);
}

void MatchState::logRound(const std::optional<NewRound>& r) {
  if (!r) return;
  log_->info(
      "HUD : manche {} enregistrée (côté {}, {}) — survivants CT={} / T={} (0/0 = pas de "
      "données allplayers : tu n'es pas observateur).",
      r->n, r->side, r->how, r->ct, r->t);
}

// The caller holds mu_. A value comes back just for a round not yet in the history; corrections to
// a known round return nullopt and so are not logged again.
std::optional<MatchState::NewRound> MatchState::trackRoundsLocked(const json& doc) {
  auto mapIt = doc.find("map");
  auto roundIt = doc.find("round");
  if (mapIt == doc.end() || !mapIt->is_object() || roundIt == doc.end() || !roundIt->is_object())
    return std::nullopt;
  const json& map = *mapIt;
  const json& round = *roundIt;

  std::string mapName = strMember(map, "name");
  if (mapName != roundsMap_) {
    roundsMap_ = mapName;
    rounds_ = json::array();
    ++revision_;
  }

  // The round number is the sum of both scores: 7 and 5 give round 12.
  long long n = scoreOf(map, "team_ct") + scoreOf(map, "team_t");

  std::string phase = strMember(round, "phase");
  // Cleared on entering freezetime, not at the round's end, so a "defused" seen earlier still
  // counts when the closing post no longer carries a bomb member.
  if (phase == "freezetime" && roundPhase_ != "freezetime") roundBomb_.clear();
  std::string bomb = strMember(round, "bomb");
  if (bomb == "defused" || bomb == "exploded") roundBomb_ = bomb;
  roundPhase_ = phase;

  std::string win = strMember(round, "win_team");
  if (phase != "over" || win.empty() || n == 0) return std::nullopt;

  std::string how = roundBomb_ == "defused"    ? "defuse"
                    : roundBomb_ == "exploded" ? "bomb"
                                               : "elimination";
  std::string side = equalsFold(win, "T") ? "t" : "ct";

  long long ct = 0, t = 0;
  auto ap = doc.find("allplayers");
  if (ap != doc.end() && ap->is_object()) {
    for (const auto& p : *ap) {
      if (!p.is_object()) continue;
      auto st = p.find("state");
      if (st == p.end() || !st->is_object()) continue;
      auto h = st->find("health");
      if (h == st->end() || !h->is_number() || !(h->get<double>() > 0)) continue;
      std::string team = strMember(p, "team");
      if (equalsFold(team, "CT"))
        ++ct;
      else if (equalsFold(team, "T"))
        ++t;
    }
  }

  // The same finished round can arrive in several posts. Survivor counts keep their highest value:
  // with 3 and 0 stored, a post showing 2 and 0 changes nothing and leaves the revision alone.
  for (auto& rec : rounds_) {
    if (!rec.is_object()) continue;
    auto rn = rec.find("n");
    if (rn == rec.end() || jsonInt(*rn) != n) continue;
    auto get = [&](const char* k) {
      auto it = rec.find(k);
      return it == rec.end() ? 0LL : jsonInt(*it);
    };
    long long nct = std::max(get("ct_alive"), ct);
    long long nt = std::max(get("t_alive"), t);
    if (strMember(rec, "side") == side && strMember(rec, "how") == how && nct == get("ct_alive") &&
        nt == get("t_alive"))
      return std::nullopt;
    rec = json{{"n", n}, {"side", side}, {"how", how}, {"ct_alive", nct}, {"t_alive", nt}};
    ++revision_;
    return std::nullopt;
  }
  rounds_.push_back(json{{"n", n}, {"side", side}, {"how", how}, {"ct_alive", ct}, {"t_alive", t}});
  ++revision_;
  return NewRound{n, side, how, ct, t};
}

// The map name must come with its rounds: if it differs from the next post's, trackRoundsLocked
// empties the history.
void MatchState::restoreRounds(json rounds, std::string map) {
  std::lock_guard lk(mu_);
  rounds_ = std::move(rounds);
  roundsMap_ = std::move(map);
}

MatchSnapshot MatchState::snapshot() const {
  std::lock_guard lk(mu_);
  return MatchSnapshot{state_, rounds_, roundsMap_, roundBomb_, roundPhase_, revision_};
}

JsonPtr MatchState::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::uint64_t MatchState::revision() const {
  std::lock_guard lk(mu_);
  return revision_;
}

}  // namespace brivo::hud

#include "hud/hud.h"

#include <algorithm>
#include <cctype>

#include "common/files.h"

namespace brivo::hud {
namespace fs = std::filesystem;

namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string strMember(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

long long scoreOf(const json& map, const char* team) {
  auto t = map.find(team);
  if (t == map.end() || !t->is_object()) return 0;
  auto s = t->find("score");
  if (s == t->end() || !s->is_number()) return 0;
  return jsonInt(*s);
}

}  // namespace

bool jsonDepthWithin(std::string_view text, size_t max) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string dumpJson(const json& j, int indent) {
  try {
    return j.dump(indent, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return {};
  }
}

Hud::Hud(std::string gsiToken, LoggerPtr log, HudHooks hooks)
    : token_(std::move(gsiToken)),
      log_(log ? std::move(log) : makeNullLogger()),
      hooks_(std::move(hooks)),
      state_(std::make_shared<const json>(json::object())),
      options_(std::make_shared<const json>(hudDefaultOptions())) {
  hub_.setInitialFrame([this] {
    std::lock_guard lk(mu_);
    return payloadLocked();
  });
}

// ---------------------------------------------------------------- ingest

int Hud::ingest(std::string_view body) {
  if (!jsonDepthWithin(body, kMaxJsonDepth)) return 200;  // undecodable: state left as it was
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 200;  // state left as it was
  auto auth = doc.find("auth");
  if (auth == doc.end() || !auth->is_object()) return 403;
  auto tok = auth->find("token");
  if (tok == auth->end() || !tok->is_string() || tok->get_ref<const std::string&>() != token_)
    return 403;
  doc.erase("auth");

  auto stored = std::make_shared<const json>(std::move(doc));
  {
    std::lock_guard lk(mu_);
    if (!gsiSeen_) {
      gsiSeen_ = true;
      log_->info("HUD : CS2 connecté — données GSI reçues.");
    }
    state_ = stored;
    trackRoundsLocked(*stored);
  }
  if (hooks_.onPlayers) {
    auto ap = stored->find("allplayers");
    if (ap != stored->end() && ap->is_object())
      hooks_.onPlayers(JsonPtr(stored, &*ap));  // shares the document's lifetime
  }
  if (hooks_.onDocument) hooks_.onDocument(stored);
  broadcast();
  return 200;
}

void Hud::trackRoundsLocked(const json& doc) {
  auto mapIt = doc.find("map");
  auto roundIt = doc.find("round");
  if (mapIt == doc.end() || !mapIt->is_object() || roundIt == doc.end() || !roundIt->is_object())
    return;
  const json& map = *mapIt;
  const json& round = *roundIt;

  std::string mapName = strMember(map, "name");
  if (mapName != roundsMap_) {
    roundsMap_ = mapName;
    rounds_ = json::array();
    dirty_ = true;
  }

  long long n = scoreOf(map, "team_ct") + scoreOf(map, "team_t");

  std::string phase = strMember(round, "phase");
  if (phase == "freezetime" && roundPhase_ != "freezetime") roundBomb_.clear();
  std::string bomb = strMember(round, "bomb");
  if (bomb == "defused" || bomb == "exploded") roundBomb_ = bomb;
  roundPhase_ = phase;

  std::string win = strMember(round, "win_team");
  if (phase != "over" || win.empty() || n == 0) return;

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
      return;
    rec = json{{"n", n}, {"side", side}, {"how", how}, {"ct_alive", nct}, {"t_alive", nt}};
    dirty_ = true;
    return;
  }
  rounds_.push_back(json{{"n", n}, {"side", side}, {"how", how}, {"ct_alive", ct}, {"t_alive", t}});
  log_->info(
      "HUD : manche {} enregistrée (côté {}, {}) — survivants CT={} / T={} (0/0 = pas de données "
      "allplayers : tu n'es pas observateur).",
      n, side, how, ct, t);
  dirty_ = true;
}

// ---------------------------------------------------------------- payload

web::Frame Hud::payloadLocked() {
  json p = json::object();
  if (state_->is_object())
    for (auto it = state_->begin(); it != state_->end(); ++it) p[it.key()] = it.value();
  p["series_manual"] = series_;
  p["veto"] = veto_;
  p["round_history"] = rounds_;
  p["logo_rev"] = logoRev.load();
  p["photo_rev"] = photoRev.load();
  if (!titleMedia_.empty()) p["title_media"] = titleMedia_;
  p["options"] = *options_;
  if (hooks_.payloadExtras) hooks_.payloadExtras(p, *state_);
  std::string body = dumpJson(p);
  std::string frame;
  frame.reserve(body.size() + 8);
  frame += "data: ";
  frame += body;
  frame += "\n\n";
  return std::make_shared<const std::string>(std::move(frame));
}

void Hud::broadcast() {
  web::Frame f;
  {
    std::lock_guard lk(mu_);
    f = payloadLocked();
  }
  hub_.publish(std::move(f));
}

// ---------------------------------------------------------------- options

void Hud::setOptions(const json& submitted) {
  auto o = std::make_shared<const json>(hudSanitizeOptions(submitted));
  auto ck = o->find("consoleKey");
  if (ck != o->end() && ck->is_string() && hooks_.setConsoleKey)
    hooks_.setConsoleKey(ck->get<std::string>());
  {
    std::lock_guard lk(mu_);
    options_ = o;
    dirty_ = true;
  }
  broadcast();
}

void Hud::setVeto(const json& list) {
  json v = hudSanitizeVeto(list);
  {
    std::lock_guard lk(mu_);
    veto_ = std::move(v);
    dirty_ = true;
  }
  broadcast();
}

void Hud::setSeries(const json& body) {
  {
    std::lock_guard lk(mu_);
    series_ = hudSanitizeSeries(body);
    dirty_ = true;
  }
  broadcast();
}

void Hud::toggleScreen(const char* key, const char* other, const char* label, const char* keyName) {
  bool on;
  {
    std::lock_guard lk(mu_);
    json o = *options_;
    auto it = o.find(key);
    bool cur = it != o.end() && it->is_boolean() && it->get<bool>();
    on = !cur;
    o[key] = on;
    if (on) o[other] = false;
    options_ = std::make_shared<const json>(std::move(o));
    dirty_ = true;
  }
  broadcast();
  log_->info("HUD : écran {} {} (touche {}).", label, on ? "affiché" : "masqué", keyName);
}

void Hud::hudToggleAdr() { toggleScreen("adrScreen", "entryScreen", "ADR", "J"); }
void Hud::hudToggleEntry() { toggleScreen("entryScreen", "adrScreen", "Entry%", "H"); }

void Hud::setTitleMedia(std::string name) {
  {
    std::lock_guard lk(mu_);
    titleMedia_ = std::move(name);
  }
  broadcast();
}

// ---------------------------------------------------------------- hud.json

void Hud::hudLoadConfig(const fs::path& hudJson) {
  auto text = readFile(hudJson);
  if (!text) return;
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    log_->warn("hud.json illisible ({}) : valeurs par défaut.",
               j.is_discarded() ? "JSON invalide" : "un objet JSON est attendu");
    return;
  }
  OptionsPtr restored;
  auto o = j.find("options");
  if (o != j.end() && o->is_object()) {
    restored = std::make_shared<const json>(hudSanitizeOptions(*o));
    auto ck = restored->find("consoleKey");
    if (ck != restored->end() && ck->is_string() && hooks_.setConsoleKey)
      hooks_.setConsoleKey(ck->get<std::string>());
  }
  {
    std::lock_guard lk(mu_);
    if (restored) options_ = restored;
    auto v = j.find("veto");
    if (v != j.end() && v->is_array()) veto_ = *v;
    auto s = j.find("series");
    series_ = s != j.end() ? *s : json(nullptr);
    auto r = j.find("rounds");
    if (r != j.end() && r->is_array()) {
      rounds_ = *r;
      roundsMap_ = strMember(j, "rounds_map");
    }
  }
  log_->info("Config HUD restaurée depuis hud.json.");
}

bool Hud::saveIfDirty(const fs::path& hudJson) {
  std::string text;
  {
    std::lock_guard lk(mu_);
    if (!dirty_) return false;
    dirty_ = false;
    json p = json::object();
    p["options"] = *options_;
    p["veto"] = veto_;
    p["series"] = series_;
    if (!rounds_.empty()) p["rounds"] = rounds_;
    if (!roundsMap_.empty()) p["rounds_map"] = roundsMap_;
    text = dumpJson(p, 2);
  }
  if (text.empty()) {
    log_->warn("Sérialisation de hud.json impossible : {}", "encodage JSON");
    return false;
  }
  if (auto s = writeFileAtomic(hudJson, text, 0644); !s) {
    log_->warn("Écriture de hud.json impossible : {}", s.error().message());
    std::lock_guard lk(mu_);
    dirty_ = true;  // kept until a write succeeds
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- readers

HudSnapshot Hud::snapshot() {
  std::lock_guard lk(mu_);
  return HudSnapshot{state_,   rounds_, roundsMap_, roundBomb_,  roundPhase_,
                     options_, veto_,   series_,    titleMedia_, dirty_};
}

JsonPtr Hud::state() {
  std::lock_guard lk(mu_);
  return state_;
}

OptionsPtr Hud::options() {
  std::lock_guard lk(mu_);
  return options_;
}

}  // namespace brivo::hud

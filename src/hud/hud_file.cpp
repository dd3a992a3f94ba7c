#include "hud/hud_file.h"

#include "common/files.h"
#include "hud/json_text.h"

namespace brivo::hud {
namespace fs = std::filesystem;

HudFile::HudFile(MatchState& match, HudSettings& settings, LoggerPtr log)
    : match_(match), settings_(settings), log_(log ? std::move(log) : makeNullLogger()) {}

void HudFile::load(const fs::path& hudJson) {
  auto text = readFile(hudJson);
  if (!text) return;
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    log_->warn("hud.json illisible ({}) : valeurs par défaut.",
               j.is_discarded() ? "JSON invalide" : "un objet JSON est attendu");
    return;
  }
  std::optional<json> options, veto;
  if (auto o = j.find("options"); o != j.end() && o->is_object()) options = *o;
  if (auto v = j.find("veto"); v != j.end() && v->is_array()) veto = *v;
  auto s = j.find("series");
  settings_.restore(options, std::move(veto), s != j.end() ? *s : json(nullptr));
  if (auto r = j.find("rounds"); r != j.end() && r->is_array()) {
    auto m = j.find("rounds_map");
    match_.restoreRounds(*r, m != j.end() && m->is_string() ? m->get<std::string>() : "");
  }
  log_->info("Config HUD restaurée depuis hud.json.");
}

bool HudFile::saveIfDirty(const fs::path& hudJson) {
  std::lock_guard write(writeMu_);
  MatchSnapshot m = match_.snapshot();
  SettingsSnapshot s = settings_.snapshot();
  {
    std::lock_guard lk(mu_);
    if (m.revision == savedMatch_ && s.revision == savedSettings_) return false;
  }
  json p = json::object();
  p["options"] = *s.options;
  p["veto"] = s.veto;
  p["series"] = s.series;
  if (!m.rounds.empty()) p["rounds"] = m.rounds;
  if (!m.roundsMap.empty()) p["rounds_map"] = m.roundsMap;
  std::string text = dumpJson(p, 2);
  if (text.empty()) {
    log_->warn("Sérialisation de hud.json impossible : {}", "encodage JSON");
    return false;
  }
  if (auto st = writeFileAtomic(hudJson, text, 0644); !st) {
    log_->warn("Écriture de hud.json impossible : {}", st.error().message());
    return false;
  }
  std::lock_guard lk(mu_);
  savedMatch_ = m.revision;
  savedSettings_ = s.revision;
  return true;
}

bool HudFile::dirty() const {
  std::uint64_t m = match_.revision(), s = settings_.revision();
  std::lock_guard lk(mu_);
  return m != savedMatch_ || s != savedSettings_;
}

}  // namespace brivo::hud

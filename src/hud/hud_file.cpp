#include "hud/hud_file.h"

#include "common/files.h"
#include "common/settings.h"
#include "hud/options.h"

namespace brivo::hud {
namespace fs = std::filesystem;

HudFile::HudFile(MatchState& match, HudSettings& settings, LoggerPtr log)
    : match_(match), settings_(settings), log_(log ? std::move(log) : makeNullLogger()) {}

void HudFile::load(const fs::path& hudJson) {
  {
    std::lock_guard lk(mu_);
    path_ = hudJson;
  }
  auto text = readFile(hudJson);
  if (!text) return;
  auto parsed = settings::parseObject(*text);
  if (!parsed) {
    log_->warn("hud.json illisible ({}) : valeurs par défaut.", parsed.error().message());
    return;
  }
  const json& j = *parsed;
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
  return this->write(hudJson, m, s).ok();
}

Status HudFile::saveChange(const std::function<void(SettingsSnapshot&)>& edit,
                           const std::function<HudSettings::Change()>& apply) {
  std::lock_guard write(writeMu_);
  fs::path path;
  {
    std::lock_guard lk(mu_);
    path = path_;
  }
  if (path.empty()) {
    apply();
    return okStatus();
  }
  MatchSnapshot m = match_.snapshot();
  SettingsSnapshot s = settings_.snapshot();
  const std::uint64_t base = s.revision;
  edit(s);
  if (auto st = this->write(path, m, s); !st) return st;
  // The file holds the change: saved, unless another change came between
  // the snapshot and this one (the save task then writes again).
  HudSettings::Change c = apply();
  std::lock_guard lk(mu_);
  if (c.before == base) savedSettings_ = c.after;
  return okStatus();
}

Status HudFile::write(const fs::path& hudJson, const MatchSnapshot& m, const SettingsSnapshot& s) {
  settings::OrderedJson p = settings::OrderedJson::object();
  p["options"] = hudOptionsInTableOrder(*s.options);
  p["veto"] = s.veto;
  p["series"] = s.series;
  if (!m.rounds.empty()) p["rounds"] = m.rounds;
  if (!m.roundsMap.empty()) p["rounds_map"] = m.roundsMap;
  if (auto st = writeFileAtomic(hudJson, settings::fileText(p), 0644); !st) {
    log_->warn("Écriture de hud.json impossible : {}", st.error().message());
    return Error("Écriture de hud.json impossible : " + st.error().message());
  }
  std::lock_guard lk(mu_);
  savedMatch_ = m.revision;
  savedSettings_ = s.revision;
  return okStatus();
}

bool HudFile::dirty() const {
  std::uint64_t m = match_.revision(), s = settings_.revision();
  std::lock_guard lk(mu_);
  return m != savedMatch_ || s != savedSettings_;
}

}  // namespace brivo::hud

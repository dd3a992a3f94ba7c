#include "hud/settings.h"

namespace brivo::hud {

HudSettings::HudSettings(LoggerPtr log)
    : log_(log ? std::move(log) : makeNullLogger()),
      options_(std::make_shared<const json>(hudDefaultOptions())) {}

void HudSettings::setOptions(const json& submitted) {
  auto o = std::make_shared<const json>(hudSanitizeOptions(submitted));
  std::lock_guard lk(mu_);
  options_ = std::move(o);
  ++revision_;
}

void HudSettings::setVeto(const json& list) {
  json v = hudSanitizeVeto(list);
  std::lock_guard lk(mu_);
  veto_ = std::move(v);
  ++revision_;
}

void HudSettings::setSeries(const json& body) {
  json s = hudSanitizeSeries(body);
  std::lock_guard lk(mu_);
  series_ = std::move(s);
  ++revision_;
}

void HudSettings::toggleScreen(const char* key, const char* other, const char* label,
                               const char* keyName) {
  bool on;
  {
    std::lock_guard lk(mu_);
    json o = *options_;  // a copy: the published map stays as it is
    auto it = o.find(key);
    on = !(it != o.end() && it->is_boolean() && it->get<bool>());
    o[key] = on;
    if (on) o[other] = false;
    options_ = std::make_shared<const json>(std::move(o));
    ++revision_;
  }
  log_->info("HUD : écran {} {} (touche {}).", label, on ? "affiché" : "masqué", keyName);
}

void HudSettings::toggleAdr() { toggleScreen("adrScreen", "entryScreen", "ADR", "J"); }
void HudSettings::toggleEntry() { toggleScreen("entryScreen", "adrScreen", "Entry%", "H"); }

void HudSettings::setTitleMedia(std::string name) {
  std::lock_guard lk(mu_);
  titleMedia_ = std::move(name);
}

void HudSettings::restore(const std::optional<json>& options, std::optional<json> veto,
                          json series) {
  OptionsPtr o;
  if (options) o = std::make_shared<const json>(hudSanitizeOptions(*options));
  std::lock_guard lk(mu_);
  if (o) options_ = std::move(o);
  if (veto) veto_ = std::move(*veto);
  series_ = std::move(series);
}

SettingsSnapshot HudSettings::snapshot() const {
  std::lock_guard lk(mu_);
  return SettingsSnapshot{options_, veto_, series_, titleMedia_, revision_};
}

OptionsPtr HudSettings::options() const {
  std::lock_guard lk(mu_);
  return options_;
}

std::uint64_t HudSettings::revision() const {
  std::lock_guard lk(mu_);
  return revision_;
}

}  // namespace brivo::hud

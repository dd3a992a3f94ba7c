#include "hud/settings.h"

namespace brivo::hud {

HudSettings::HudSettings(LoggerPtr log)
    : log_(log ? std::move(log) : makeNullLogger()),
      options_(std::make_shared<const json>(hudDefaultOptions())) {}

HudSettings::Change HudSettings::putOptions(OptionsPtr options) {
  std::lock_guard lk(mu_);
  options_ = std::move(options);
  return {revision_, ++revision_};
}

HudSettings::Change HudSettings::putVeto(json veto) {
  std::lock_guard lk(mu_);
  veto_ = std::move(veto);
  return {revision_, ++revision_};
}

HudSettings::Change HudSettings::putSeries(json series) {
  std::lock_guard lk(mu_);
  series_ = std::move(series);
  return {revision_, ++revision_};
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

// The features of the program, in start order: one line each.
#include "app/application.h"
#include "bot/feature.h"
#include "companion/feature.h"
#include "demostats/feature.h"
#include "dumpkey/feature.h"
#include "highlights/feature.h"
#include "hud/feature.h"
#include "ingame/feature.h"
#include "obs/feature.h"
#include "observer/feature.h"
#include "rank/feature.h"
#include "twitch/signin_feature.h"

namespace brivo::app {

std::vector<FeaturePtr> makeFeatures() {
  std::vector<FeaturePtr> f;
  f.push_back(std::make_unique<twitch::SignInFeature>());
  f.push_back(std::make_unique<companion::CompanionFeature>());
  f.push_back(std::make_unique<bot::BotFeature>());
  f.push_back(std::make_unique<hud::HudFeature>());  // before its add-ons below
  f.push_back(std::make_unique<highlights::HighlightsFeature>());
  f.push_back(std::make_unique<obs::ObsFeature>());
  f.push_back(std::make_unique<observer::ObserverFeature>());
  f.push_back(std::make_unique<demostats::DemoStatsFeature>());
  f.push_back(std::make_unique<ingame::InGameFeature>());
  f.push_back(std::make_unique<rank::RankFeature>());
  f.push_back(std::make_unique<dumpkey::DumpHotkeyFeature>());
  return f;
}

}  // namespace brivo::app

// The features of the program, in start order: one line each.
#include "app/application.h"
#include "bot/feature.h"
#include "companion/feature.h"
#include "demostats/feature.h"
#include "highlights/feature.h"
#include "hud/start.h"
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
  auto hudOwned = std::make_unique<hud::HudFeature>();
  auto* hudFeature = hudOwned.get();
  f.push_back(std::move(hudOwned));
  f.push_back(std::make_unique<highlights::HighlightsFeature>([hudFeature]() -> hud::JsonPtr {
    return hudFeature->service() ? hudFeature->service()->hud().state() : nullptr;
  }));
  f.push_back(std::make_unique<obs::ObsFeature>(*hudFeature));
  f.push_back(std::make_unique<observer::ObserverFeature>(*hudFeature));
  f.push_back(std::make_unique<demostats::DemoStatsFeature>(*hudFeature));
  f.push_back(std::make_unique<ingame::InGameFeature>(*hudFeature));
  f.push_back(std::make_unique<rank::RankFeature>());
  return f;
}

}  // namespace brivo::app

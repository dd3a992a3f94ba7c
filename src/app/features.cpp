// The features of the program, in start order: one line each.
#include "app/application.h"
#include "bot/feature.h"
#include "companion/feature.h"
#include "hud/start.h"
#include "rank/feature.h"
#include "twitch/signin_feature.h"

namespace brivo::app {

std::vector<FeaturePtr> makeFeatures() {
  std::vector<FeaturePtr> f;
  f.push_back(std::make_unique<twitch::SignInFeature>());
  f.push_back(std::make_unique<companion::CompanionFeature>());
  f.push_back(std::make_unique<bot::BotFeature>());
  f.push_back(std::make_unique<hud::HudFeature>());
  f.push_back(std::make_unique<rank::RankFeature>());
  return f;
}

}  // namespace brivo::app

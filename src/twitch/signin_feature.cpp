#include "twitch/signin_feature.h"

#include "twitch/oauth_routes.h"

namespace brivo::twitch {

Status SignInFeature::start(FeatureContext& ctx) {
  registerOAuthRoutes(ctx.controlRoutes, ctx.twitch);
  return okStatus();
}

}  // namespace brivo::twitch

#pragma once
// The Faceit and Valorant rank cards as one feature: their settings loaded,
// their routes and the flag images on the control server, and their minute
// refresh loops (which call the companion service only while a card is
// enabled and its page is watched).
#include <memory>

#include "feature/feature.h"
#include "rank/faceit.h"
#include "rank/valorant.h"

namespace brivo::rank {

class RankFeature : public Feature {
 public:
  std::string name() const override { return "Cartes de rang"; }
  Status start(FeatureContext& ctx) override;

 private:
  std::unique_ptr<FaceitCard> faceit_;
  std::unique_ptr<ValorantCard> valorant_;
};

}  // namespace brivo::rank

#pragma once
// The HUD as a feature: started when the followed game has a HUD; once it
// runs, its add-ons reach it through the feature context's `hud`.
#include <memory>
#include <string>

#include "feature/feature.h"
#include "feature/hud_access.h"
#include "hud/hud.h"
#include "hud/start.h"
#include "web/routes.h"

namespace brivo::hud {

// The add-ons' view of one HUD and the route table its server is built from.
class HudLink : public HudAccess {
 public:
  HudLink(Hud& hud, web::Routes& routes) : hud_(hud), routes_(routes) {}
  JsonPtr state() const override { return hud_.state(); }
  JsonPtr options() const override { return hud_.options(); }
  void broadcast() override { hud_.broadcast(); }
  void setPayloadMember(std::string name, std::function<json()> member) override {
    hud_.setPayloadMember(std::move(name), std::move(member));
  }
  void toggleAdr() override { hud_.hudToggleAdr(); }
  void toggleEntry() override { hud_.hudToggleEntry(); }
  web::Routes& routes() override { return routes_; }

 private:
  Hud& hud_;
  web::Routes& routes_;
};

class HudFeature : public Feature {
 public:
  std::string name() const override { return "HUD"; }
  // Sets ctx.hud when the HUD runs; leaves it null otherwise.
  Status start(FeatureContext& ctx) override;
  void stop() override;

 private:
  std::unique_ptr<HudService> service_;
  std::unique_ptr<HudLink> link_;
};

}  // namespace brivo::hud

#pragma once
// The running HUD as its add-ons see it (OBS, the automatic observer, demo
// statistics, the in-game overlay, highlights): the game's last state, the
// options saved from the admin page, the pages' payload and the HUD server's
// route table. The HUD's feature implements it; an add-on takes it from the
// feature context and needs nothing else of the HUD.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace brivo {
namespace web {
class Routes;
}

class HudAccess {
 public:
  using JsonPtr = std::shared_ptr<const nlohmann::json>;
  virtual ~HudAccess() = default;

  // The game's last state document; nullptr before the first. Any thread.
  virtual JsonPtr state() const = 0;
  // The options saved from the admin page; nullptr when none. Any thread.
  virtual JsonPtr options() const = 0;
  // Publishes a fresh payload to the pages (an add-on's member changed).
  // Any thread, never from inside a payload member.
  virtual void broadcast() = 0;
  // Adds `name` to every payload, its value drawn from `member` when the
  // payload is built (a null value leaves it out). Only from start().
  virtual void setPayloadMember(std::string name, std::function<nlohmann::json()> member) = 0;
  // Shows or hides the pages' ADR and entry panels (the in-game J and H keys).
  virtual void toggleAdr() = 0;
  virtual void toggleEntry() = 0;
  // The HUD server's route table, for the add-on's own routes. Only from start().
  virtual web::Routes& routes() = 0;
};

}  // namespace brivo

#pragma once
// OBS on the HUD server: the connection to OBS made from the admin page, the
// replay routes, the in-game K, J and H keys, and `obs` in the pages'
// payload. On when the HUD runs.
#include <memory>

#include "feature/feature.h"
#include "obs/client.h"
#include "obs/replay.h"
#include "platform/game_input.h"
#include "web/routes.h"

namespace brivo::obs {

// Bodies of /api/obs/connect are read up to this size.
inline constexpr size_t kConnectBodyLimit = 8192;

// POST /api/obs/connect (a new task dials; 200 at once, 400 "JSON invalide"),
// POST /api/replay/save (200, or 500 with the error), POST /api/replay/clear,
// GET /replay/video (the pending replay with ranges, or 404).
void registerObsRoutes(web::Routes& routes, ObsClient& client, Replay& replay, TaskGroup& tasks);

// The payload member `obs`.
json obsStatusJson(const ObsClient& client, const Replay& replay);

class ObsFeature : public Feature {
 public:
  std::string name() const override { return "OBS"; }
  Status start(FeatureContext& ctx) override;

 private:
  std::unique_ptr<platform::GameInput> input_;
  std::unique_ptr<ObsClient> client_;
  std::unique_ptr<Replay> replay_;
};

}  // namespace brivo::obs

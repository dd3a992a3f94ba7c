#pragma once
// The HUD server's routes and rules: the web layer (web/server.h) on
// 127.0.0.1:<port> (3000) serving the HUD pages, their media, the live event
// stream (/events) and the admin calls, and taking the game's state posts at
// "/". Other features add their routes to the same table before the server
// starts.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "hud/hud.h"
#include "platform/platform.h"
#include "web/routes.h"
#include "web/server.h"

namespace brivo::hud {

struct HudServerOptions {
  std::filesystem::path hudDir;  // the HUD folder (pages and media)
  size_t maxEventClients = 64;   // open /events streams at once
  // An idle stream sends an event-stream comment this often, so a page that
  // went away is noticed even while no post arrives.
  std::chrono::milliseconds idlePing{15000};
  // Longest wait for a client to take the bytes written to it (a stalled
  // page is dropped after it).
  std::chrono::milliseconds writeTimeout{10000};
  platform::Opener* opener = nullptr;  // POST /api/open-mapshots
  // Called with the stored state after each accepted game post, on the
  // request's thread: it must only queue work.
  std::function<void(const json&)> onPost;
};

inline constexpr size_t kJsonRouteLimit = 64 * 1024;
inline constexpr size_t kTitleMediaLimit = 48u << 20;

// Registers the HUD's own routes: /events, /logo/, /photo/, /mapshot/,
// /api/open-mapshots, /api/open-maps, /api/options, /api/veto, /api/series,
// /api/title-media, and "/" (game posts, static files). It also sets the
// limits of the HUD's event hub from `opts`. /api/open-mapshots and
// /api/open-maps (the radar pictures' folder) take POST only (405 "POST
// requis"); a title media upload replaces the current file
// only once the new one is written.
void registerHudRoutes(web::Routes& routes, Hud& hud, const HudServerOptions& opts);

// The options of the HUD server on 127.0.0.1:port: a body over its route's
// limit gets 400 "JSON invalide"; `opts` gives the write timeout.
web::ServerOptions hudServerOptions(int port, const HudServerOptions& opts = {});
// The HUD server for a filled route table, not started yet.
std::unique_ptr<web::Server> makeHudServer(web::Routes routes, int port, LoggerPtr log,
                                           const HudServerOptions& opts = {});

// hudReadJSON: decodes the body (already read through the route's limit) as
// JSON; on failure answers 400 "JSON invalide" and returns nothing.
std::optional<json> readJson(const web::Request& req, web::Response& res);

}  // namespace brivo::hud

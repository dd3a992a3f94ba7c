#include "obs/feature.h"

#include "feature/hud_access.h"
#include "hud/server.h"
#include "obs/hotkeys.h"
#include "web/static_files.h"

namespace brivo::obs {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

std::string stringMember(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

json obsStatusJson(const ObsClient& client, const Replay& replay) {
  ObsStatus s = client.status();
  return json{{"connected", s.connected},
              {"replayActive", s.replayActive},
              {"error", s.error},
              {"pending", replay.hasPending()}};
}

void registerObsRoutes(web::Routes& routes, ObsClient& client, Replay& replay, TaskGroup& tasks) {
  routes.handle(
      "/api/obs/connect", web::Methods::Post,
      [&client, &tasks](const web::Request& req, web::Response& res) {
        auto body = hud::readJson(req, res);
        if (!body) return;
        if (!body->is_object()) body = json::object();
        std::string host = stringMember(*body, "host");
        std::string password = stringMember(*body, "password");
        int port = 0;
        if (auto it = body->find("port"); it != body->end() && it->is_number()) {
          double p = it->get<double>();
          if (p >= 0 && p <= 65535) port = static_cast<int>(p);
        }
        tasks.spawn([&client, host, port, password] { client.connect(host, port, password); });
        res.status = 200;
        res.setContent("ok", kText);
      },
      kConnectBodyLimit);
  routes.handle("/api/replay/save", web::Methods::Post,
                [&replay](const web::Request&, web::Response& res) {
                  Status s = replay.save();
                  res.status = s ? 200 : 500;
                  res.setContent(s ? "ok" : s.error().message(), kText);
                });
  routes.handle("/api/replay/clear", web::Methods::Post,
                [&replay](const web::Request&, web::Response& res) {
                  replay.clear();
                  res.status = 200;
                  res.setContent("ok", kText);
                });
  routes.handle("/replay/video", web::Methods::GetPost,
                [&replay](const web::Request& req, web::Response& res) {
                  auto file = replay.pending();
                  if (!file) {
                    res.status = 404;
                    res.setContent("404 page not found\n", kText);
                    return;
                  }
                  web::serveFile(req, res, *file, file->parent_path());
                  if (res.status / 100 == 2) res.setHeader("Cache-Control", "no-cache");
                });
}

Status ObsFeature::start(FeatureContext& ctx) {
  if (!ctx.hud) return okStatus();  // no HUD for the followed game
  HudAccess& h = *ctx.hud;
  LoggerPtr log = ctx.log;
  input_ = platform::makeGameInput(log);
  client_ = std::make_unique<ObsClient>(ctx.tasks, log, [&h] { h.broadcast(); });
  replay_ = std::make_unique<Replay>(*client_, log, [&h] { h.broadcast(); });
  h.setPayloadMember("obs", [this] { return obsStatusJson(*client_, *replay_); });
  registerObsRoutes(h.routes(), *client_, *replay_, ctx.tasks);

  ctx.tasks.spawn([this, &h, &tasks = ctx.tasks, log](std::stop_token st) {
    HotkeyDebounce keys;
    bool focused = false;
    // The keys count only while the game has the focus: until it has, the
    // focus is looked at twice a second.
    while (TaskGroup::sleepFor(st, std::chrono::milliseconds(focused ? 50 : 500))) {
      focused = input_->gameFocused();
      KeysDown down;
      if (focused)
        down = {input_->keyDown(platform::Key::K), input_->keyDown(platform::Key::J),
                input_->keyDown(platform::Key::H)};
      switch (keys.poll(std::chrono::steady_clock::now(), focused, down)) {
        case HotkeyAction::Replay:
          tasks.spawn([this, log] {
            if (Status s = replay_->save(); !s)
              log->warn("HUD : replay (touche K) impossible : {}", s.error().message());
          });
          break;
        case HotkeyAction::ToggleAdr:
          h.toggleAdr();
          break;
        case HotkeyAction::ToggleEntry:
          h.toggleEntry();
          break;
        case HotkeyAction::None:
          break;
      }
    }
  });
  return okStatus();
}

}  // namespace brivo::obs

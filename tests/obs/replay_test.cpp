// Replays over the HUD server's routes, with a loopback stand-in of OBS.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "hud/hud.h"
#include "hud/server.h"
#include "obs/feature.h"
#include "obs/hotkeys.h"
#include "standin_support.h"
#include "support/http_request.h"
#include "support/testsupport.h"

using namespace brivo;
using namespace std::chrono_literals;
using brivo::test::ObsStandIn;
using brivo::test::StandInOptions;
using brivo::test::StandInReply;
using json = nlohmann::json;

namespace {

// OBS (stand-in), the client and the replay, the HUD server with the routes.
struct Rig {
  explicit Rig(std::function<StandInReply(const std::string&)> answer, obs::ReplayOptions ro = {})
      : obs([&] {
          StandInOptions o;
          o.answer = std::move(answer);
          return o;
        }()),
        hud("token", nullptr),
        client(tasks, nullptr, [this] { hud.broadcast(); }),
        replay(
            client, nullptr, [this] { hud.broadcast(); }, ro) {
    hud.setPayloadMember("obs", [this] { return obs::obsStatusJson(client, replay); });
    web::Routes routes;
    obs::registerObsRoutes(routes, client, replay, tasks);
    server = hud::makeHudServer(std::move(routes), 0, nullptr);
    EXPECT_TRUE(server->start());
    port = server->port();
  }
  ~Rig() {
    server->stop();
    tasks.stop();
  }
  json payloadObs() {
    std::string f = *hud.payload();
    return json::parse(f.substr(6))["obs"];
  }
  std::optional<test::HttpAnswer> post(const std::string& target, const std::string& body = "") {
    return test::httpRequest(port, "POST", target, body);
  }

  test::TempDir dir;
  TaskGroup tasks;
  ObsStandIn obs;
  hud::Hud hud;
  obs::ObsClient client;
  obs::Replay replay;
  std::unique_ptr<web::Server> server;
  int port = 0;
};

}  // namespace

TEST(Replay, TheAdminButtonSavesAndTheVideoRouteServesOBSsFile) {
  test::TempDir files;
  std::string video(70000, '\0');
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7);
  auto file = files / "Replay 2026-12-15 17-00-00.mkv";
  test::writeText(file, video);
  int saves = 0;
  Rig rig([&](const std::string& type) {
    StandInReply r;
    if (type == "SaveReplayBuffer") {
      ++saves;
      r.event = {"ReplayBufferSaved", {{"savedReplayPath", file.string()}}};
    }
    if (type == "GetLastReplayBufferReplay") r.data = {{"savedReplayPath", file.string()}};
    return r;
  });

  auto c = rig.post("/api/obs/connect",
                    json{{"host", "127.0.0.1"}, {"port", rig.obs.port()}, {"password", ""}}.dump());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 200);
  ASSERT_TRUE(test::eventually([&] { return rig.payloadObs()["connected"] == true; }, 10s));
  EXPECT_EQ(rig.payloadObs()["pending"], false);
  auto none = test::httpRequest(rig.port, "GET", "/replay/video");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  auto s = rig.post("/api/replay/save");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200) << s->body;
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(rig.payloadObs()["pending"], true);

  auto v = test::httpRequest(rig.port, "GET", "/replay/video");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  EXPECT_EQ(v->body, video);
  auto part = test::httpRequest(rig.port, "GET", "/replay/video", "", {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, video.substr(100, 100));

  // Side effects take POST only.
  auto get = test::httpRequest(rig.port, "GET", "/api/replay/save");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(saves, 1);

  auto clr = rig.post("/api/replay/clear");
  ASSERT_TRUE(clr);
  EXPECT_EQ(clr->status, 200);
  EXPECT_EQ(rig.payloadObs()["pending"], false);
  auto gone = test::httpRequest(rig.port, "GET", "/replay/video");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// What a host given to /api/obs/connect reports is not served unless it is
// a video file: no config.json, no link to one, no folder.
TEST(Replay, OnlyAVideoFileReportedByOBSBecomesPending) {
  test::TempDir files;
  auto config = files / "config.json";
  test::writeText(config, "{\"secret\":1}");
  std::filesystem::create_directory(files / "dir.mkv");
  std::error_code ec;
  std::filesystem::create_symlink(config, files / "link.mkv", ec);
  struct Case {
    std::string reported;  // "" : the buffer is off
    std::string error;
  };
  std::vector<Case> cases = {
      {config.string(), "chemin du replay introuvable"},
      {(files / "link.mkv").string(), "chemin du replay introuvable"},
      {(files / "dir.mkv").string(), "chemin du replay introuvable"},
      {(files / "missing.mkv").string(), "chemin du replay introuvable"},
      {"", "Replay buffer is not active."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    Rig rig([&](const std::string& type) {
      StandInReply r;
      if (type == "SaveReplayBuffer" && c.reported.empty())
        r.ok = false, r.comment = "Replay buffer is not active.";
      else if (type == "SaveReplayBuffer")
        r.event = {"ReplayBufferSaved", {{"savedReplayPath", c.reported}}};
      return r;
    });
    rig.client.connect("127.0.0.1", rig.obs.port(), "");
    ASSERT_TRUE(test::eventually([&] { return rig.client.status().connected; }, 10s));
    auto s = rig.post("/api/replay/save");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 500);
    EXPECT_EQ(s->body, c.error);
    EXPECT_EQ(rig.payloadObs()["pending"], false);
    auto v = test::httpRequest(rig.port, "GET", "/replay/video");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, 404);
  }
}

// OBS takes the request at once and writes the file later: until then it
// still reports the previous replay. The new file becomes pending, however
// OBS tells of it; nothing new within the wait is an error that leaves the
// previous replay pending.
TEST(Replay, WaitsForTheFileOBSWritesAfterTheRequest) {
  test::TempDir files;
  const auto older = files / "Replay 17-00-00.mkv", newer = files / "Replay 17-00-09.mkv";
  test::writeText(older, "older");
  enum class Tells { Event, LastReplay, Nothing };
  struct Case {
    Tells tells;
    std::string pending;  // the file pending after the second save
    int status;
  };
  const std::vector<Case> cases = {
      {Tells::Event, newer.string(), 200},
      {Tells::LastReplay, newer.string(), 200},
      {Tells::Nothing, older.string(), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tells));
    std::mutex mu;
    std::string last;  // what GetLastReplayBufferReplay reports
    int saves = 0;
    obs::ReplayOptions ro;
    ro.writeWait = c.tells == Tells::Nothing ? 1500ms : 60s;
    ro.askEvery = c.tells == Tells::LastReplay ? 100ms : 60s;
    Rig rig(
        [&](const std::string& type) {
          std::lock_guard lk(mu);
          StandInReply r;
          if (type == "SaveReplayBuffer" && ++saves == 1) {
            // The first replay: written before the answer.
            last = older.string();
            r.event = {"ReplayBufferSaved", {{"savedReplayPath", last}}};
          }
          if (type == "GetLastReplayBufferReplay") {
            if (last.empty()) r.ok = false, r.comment = "No replay buffer saved yet.";
            r.data = {{"savedReplayPath", last}};
          }
          return r;
        },
        ro);
    rig.client.connect("127.0.0.1", rig.obs.port(), "");
    ASSERT_TRUE(test::eventually([&] { return rig.client.status().connected; }, 10s));
    auto first = rig.post("/api/replay/save");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    ASSERT_EQ(rig.replay.pending(), older);

    std::optional<test::HttpAnswer> second;
    std::thread press([&] { second = rig.post("/api/replay/save"); });
    ASSERT_TRUE(test::eventually(
        [&] {
          std::lock_guard lk(mu);
          return saves == 2;
        },
        10s));
    // OBS has taken the request; Brivo may ask for the last replay
    // meanwhile and hears of the older one.
    test::writeText(newer, "newer");
    if (c.tells == Tells::Event) {
      rig.obs.sendEvent("ReplayBufferSaved", {{"savedReplayPath", newer.string()}});
    } else if (c.tells == Tells::LastReplay) {
      std::lock_guard lk(mu);
      last = newer.string();
    }
    press.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, c.status) << second->body;
    if (c.status != 200) EXPECT_EQ(second->body, "chemin du replay introuvable");
    EXPECT_EQ(rig.replay.pending(), std::filesystem::path(c.pending));
  }
}

TEST(Replay, NotConnectedAnswers500) {
  Rig rig([](const std::string&) { return StandInReply{}; });
  auto s = rig.post("/api/replay/save");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 500);
  EXPECT_EQ(s->body, "OBS non connecté");
  auto bad = rig.post("/api/obs/connect", "{not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// The in-game keys: one action per press, nothing while another window has
// the focus, and a pause after each action so a held key or a double tap
// acts once.
TEST(Hotkeys, DebounceTable) {
  using A = obs::HotkeyAction;
  struct Step {
    int ms;
    bool focused;
    obs::KeysDown keys;
    A expected;
  };
  const obs::KeysDown none{}, k{true, false, false}, j{false, true, false}, h{false, false, true};
  std::vector<std::vector<Step>> tables = {
      // K twice within half a second: one save; again after the pause.
      {{0, true, k, A::Replay}, {500, true, k, A::None}, {1300, true, k, A::Replay}},
      // Keys while the game is in the background do nothing, and start no pause.
      {{0, false, k, A::None}, {100, false, j, A::None}, {200, true, h, A::ToggleEntry}},
      // J and H act, each followed by the pause; K wins over J.
      {{0, true, j, A::ToggleAdr},
       {1199, true, h, A::None},
       {1200, true, h, A::ToggleEntry},
       {2400, true, {true, true, false}, A::Replay}},
      {{0, true, none, A::None}, {50, true, k, A::Replay}},
  };
  for (size_t t = 0; t < tables.size(); ++t) {
    obs::HotkeyDebounce d;
    auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const Step& s : tables[t])
      EXPECT_EQ(d.poll(start + std::chrono::milliseconds(s.ms), s.focused, s.keys), s.expected)
          << "table " << t << " at " << s.ms << " ms";
  }
}

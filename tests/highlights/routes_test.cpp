// The highlight routes over HTTP: refusals with their texts, the box's
// command slot, two generate requests at once, the broadcast of the day
// reel and its video served by name, the card style and the avatar.
#include "highlights/routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <barrier>
#include <thread>

#include "common/files.h"
#include "common/strings.h"
#include "common/version.h"
#include "platform/process.h"
#include "reels_support.h"

namespace brivo::highlights {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using RoutesBench = test::RoutesBench;

TEST(HighlightRoutes, NothingCapturedAndSideEffectsPostOnly) {
  RoutesBench t;
  auto r = t.post("/highlights/broadcast", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "aucune vidéo à diffuser — capture puis génère d'abord\n");
  r = t.post("/highlights/generate");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "aucun temps fort capturé\n");
  r = t.post("/highlights/day");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "aucun récap du jour\n");
  // A refused broadcast pushed nothing.
  EXPECT_EQ(t.events(0), (json{{"id", 0}, {"ver", kVersion}}));

  for (const char* path : {"/highlights/broadcast/stop", "/highlights/open",
                           "/highlights/imgfolder", "/highlights/generate", "/highlights/day",
                           "/highlights/enable", "/highlights/style", "/highlights/broadcast"}) {
    auto g = t.get(path);
    ASSERT_TRUE(g) << path;
    EXPECT_EQ(g->status, 405) << path;
  }
  EXPECT_EQ(t.events(0)["id"], 0);
  EXPECT_TRUE(t.folders.opened.empty());
  EXPECT_EQ(t.post("/highlights/open")->status, 204);
  EXPECT_EQ(t.post("/highlights/imgfolder")->status, 204);
  EXPECT_EQ(t.folders.opened, (std::vector<fs::path>{t.bench.hl, t.bench.dir / "hud"}));

  // No frame image, no background, no avatar: empty 404s.
  for (const char* path : {"/highlights/frame", "/highlights/previewbg", "/highlights/avatar"}) {
    auto g = t.get(path);
    EXPECT_EQ(g->status, 404) << path;
    EXPECT_EQ(g->body, "") << path;
  }
}

TEST(HighlightRoutes, BoxEventsSinceTheCurrentIdHoldOnlyIdAndVersion) {
  RoutesBench t;
  ASSERT_EQ(t.post("/highlights/broadcast/stop", "")->status, 204);
  EXPECT_EQ(t.events(1), (json{{"id", 1}, {"ver", kVersion}}));
  EXPECT_EQ(t.events(0), (json{{"id", 1}, {"ver", kVersion}, {"cmd", "stop"}, {"url", ""}}));
  // An unreadable "since" counts as 0.
  EXPECT_EQ(t.events(0), json::parse(t.get("/highlightbox/events?since=x")->body));
  EXPECT_EQ(t.events(5), (json{{"id", 1}, {"ver", kVersion}}));
}

// Two generate requests at once: one starts, the other is refused; the
// progress ends at 100 %; the broadcast then plays the day reel, served by
// its percent-encoded name.
TEST(HighlightRoutes, OneGenerationAtATimeThenBroadcast) {
  RoutesBench t;
  t.bench.capture(4, "0xff00ff");
  std::barrier sync(2);
  int statuses[2] = {0, 0};
  std::string bodies[2];
  std::vector<std::thread> ths;
  for (int i = 0; i < 2; ++i)
    ths.emplace_back([&, i] {
      auto c = t.server.client();
      sync.arrive_and_wait();
      auto r = c.Post("/highlights/generate", "", "application/json");
      if (r) {
        statuses[i] = r->status;
        bodies[i] = r->body;
      }
    });
  for (auto& th : ths) th.join();
  std::multiset<int> got(statuses, statuses + 2);
  EXPECT_EQ(got, (std::multiset<int>{204, 409}));
  EXPECT_EQ(bodies[statuses[0] == 409 ? 0 : 1], "génération déjà en cours\n");

  json p;
  for (int i = 0; i < 600; ++i) {
    p = json::parse(t.get("/highlights/progress")->body);
    if (!p["running"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(p, (json{{"running", false}, {"pct", 100}, {"label", "Terminé"}}));

  const std::string date = dayName(t.bench.clock.wallNow());
  auto r = t.post("/highlights/broadcast", "{}");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body), (json{{"file", "journee_" + date + ".mp4"}}));
  auto e = t.events(0);
  const std::string url = "/highlights/video?name=" + date + "%2Fjournee_" + date + ".mp4";
  EXPECT_EQ(e, (json{{"id", 1}, {"ver", kVersion}, {"cmd", "play"}, {"url", url}}));
  auto v = t.get(url);
  ASSERT_EQ(v->status, 200);
  EXPECT_EQ(v->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(v->body, test::readText(t.bench.hl / date / ("journee_" + date + ".mp4")));
  auto c = t.server.client();
  auto part = c.Get(url, httplib::Headers{{"Range", "bytes=0-99"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body.size(), 100u);

  // A named reel, and names refused.
  r = t.post("/highlights/broadcast",
             json{{"name", date + "/" + "journee_" + date + ".mp4"}}.dump());
  EXPECT_EQ(r->status, 200);
  r = t.post("/highlights/broadcast", R"({"name":"../config.json"})");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "fichier introuvable\n");
  EXPECT_EQ(t.events(0)["id"], 2);
  for (const std::string& bad :
       std::vector<std::string>{"..%2Fconfig.json", "x.mp4", "..", "%2E%2E%2F" + date}) {
    auto g = t.get("/highlights/video?name=" + bad);
    EXPECT_EQ(g->status, 404) << bad;
    EXPECT_EQ(g->body, "404 page not found\n") << bad;
  }
  // The day reel on request.
  r = t.post("/highlights/day");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), (json{{"file", "journee_" + date + ".mp4"}}));
}

TEST(HighlightRoutes, SwitchAndStyleAreSaved) {
  RoutesBench t;
  EXPECT_EQ(t.post("/highlights/enable", "{\"enabled\":true}")->status, 204);
  EXPECT_TRUE(t.status.stHighlightsEnabled.load());
  EXPECT_EQ(json::parse(t.get("/highlights/status")->body),
            (json{{"enabled", true}, {"count", 0}}));
  EXPECT_EQ(t.post("/highlights/enable", "{\"enabled\":")->status, 400);
  EXPECT_EQ(
      t.post("/highlights/style", R"({"hlCardColor":"#2f80ed","hlCardSize":55,"hlCounterX":12})")
          ->status,
      204);
  auto saved = readJsonFile(t.bench.dir / "config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["highlights"], true);
  EXPECT_EQ((*saved)["hlCardColor"], "#2f80ed");
  EXPECT_EQ((*saved)["hlCardSize"], 55);
  EXPECT_EQ((*saved)["hlCounterX"], 12);
  EXPECT_EQ((*saved)["hlCounterY"], 0);
  EXPECT_EQ((*saved)["hlQuality"], "standard");  // empty texts keep the setting
  EXPECT_EQ(t.post("/highlights/style", R"({"hlCounterX":"a"})")->status, 400);
  EXPECT_EQ(t.bench.config.get().hlCounterX, 12);
}

std::string picture(const fs::path& dir, const std::string& name) {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r =
      platform::runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                            "-i", "color=c=red:s=40x30", "-frames:v", "1", (dir / name).string()},
                           o);
  EXPECT_TRUE(r && r->exitCode == 0);
  return test::readText(dir / name);
}

TEST(HighlightRoutes, AvatarReplacedOnlyOnceWritten) {
  RoutesBench t;
  const fs::path hud = t.bench.dir / "hud";
  const std::string png = picture(t.bench.dir.path(), "a.png");
  const std::string webp = picture(t.bench.dir.path(), "a.webp");
  auto upload = [&](const std::string& file, const std::string& data) {
    return t.post("/highlights/avatar", json{{"File", file}, {"DATA", data}}.dump());
  };
  auto r = upload("C:\\images\\moi.PNG", "data:image/png;base64," + base64Encode(png));
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(test::readText(hud / "hl_avatar.png"), png);
  auto g = t.get("/highlights/avatar");
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, png);
  EXPECT_EQ(g->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(g->get_header_value("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(g->get_header_value("X-Content-Type-Options"), "nosniff");

  struct Bad {
    std::string file, data, answer;
  } bads[] = {
      {"moi.GIF", base64Encode(png), "format non supporté (png/jpg/webp)\n"},
      {"moi", base64Encode(png), "format non supporté (png/jpg/webp)\n"},
      {"moi.webp", "@@@", "image invalide\n"},
      {"moi.webp", "", "image invalide\n"},
      {"moi.webp", base64Encode("pas une image"), "image invalide\n"},
  };
  for (const auto& b : bads) {
    r = upload(b.file, b.data);
    EXPECT_EQ(r->status, 400) << b.file;
    EXPECT_EQ(r->body, b.answer) << b.file;
  }
  EXPECT_EQ(t.post("/highlights/avatar", "[")->status, 400);
  // Every refusal left the avatar in place, and nothing beside it.
  EXPECT_EQ(test::readText(hud / "hl_avatar.png"), png);
  size_t n = 0;
  for (auto& e : fs::directory_iterator(hud)) ++n, (void)e;
  EXPECT_EQ(n, 1u);

  r = upload("moi.webp", base64Encode(webp));
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(fs::exists(hud / "hl_avatar.png"));
  EXPECT_EQ(test::readText(hud / "hl_avatar.webp"), webp);
}

}  // namespace
}  // namespace brivo::highlights

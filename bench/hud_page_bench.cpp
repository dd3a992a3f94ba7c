// The broadcast page's own cost in headless Chromium at 1920x1080: a real
// HUD server fed with a ten-player observer capture at the game's rhythm
// (20 posts a second, each a little different: the clock runs, players move,
// health and money change), and the page's script time per payload measured
// inside the page around its payload handler; the radar's redraw on its own
// 50 ms timer is timed apart. An OBS browser source at 60 fps has 16 ms a
// frame: what is printed is how much of it the HUD takes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "control/cdp.h"
#include "hud/extract.h"
#include "hud/hud.h"
#include "hud/server.h"
#include "support/testsupport.h"

using namespace brivo;
using namespace brivo::hud;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  test::TempDir dir;
  hudExtractAssets(dir.path(), embeddedHudFiles());
  HudServerOptions o;
  o.hudDir = dir.path();
  Hud hud("benchtoken", makeNullLogger());
  web::Routes routes;
  registerHudRoutes(routes, hud, o);
  auto server = makeHudServer(routes, 0, makeNullLogger(), o);
  if (!server->start()) {
    fmt::print(stderr, "HUD server did not start\n");
    return 1;
  }
  const int port = server->port();
  json base = json::parse(test::readText(test::fixturesDir() / "gsi" /
                                         "csgo-observer-14-allplayers-bomb-carried.json"));
  base["auth"]["token"] = "benchtoken";
  {
    json opts = hudDefaultOptions();
    opts["roundHistory"] = true;
    opts["clutch"] = true;
    httplib::Client c("127.0.0.1", port);
    c.Post("/api/options", opts.dump(), "application/json");
  }

  test::Browser browser;
  browser.call("Emulation.setDeviceMetricsOverride",
               {{"width", 1920}, {"height", 1080}, {"deviceScaleFactor", 1}, {"mobile", false}});
  browser.navigate("http://127.0.0.1:" + std::to_string(port) + "/");
  browser.eval(R"((() => {
    window.__t = [];
    const orig = show;
    show = function (d) { const t0 = performance.now(); orig(d); __t.push(performance.now() - t0); };
  })())");

  // Chromium's own running totals of the page's main-thread work (script,
  // style, layout), read around the steady part of the run.
  browser.call("Performance.enable", json::object());
  auto mainThread = [&browser]() {
    std::map<std::string, double> m;
    const json r = browser.call("Performance.getMetrics", json::object());
    for (auto& x : r.value("metrics", json::array()))
      m[x["name"].get<std::string>()] = x["value"].get<double>();
    return m;
  };
  std::map<std::string, double> atWarm;

  httplib::Client poster("127.0.0.1", port);
  const int posts = 600;
  // The first second is the page's warm-up: icons fetched, code compiled.
  const int warmup = 20;
  auto next = std::chrono::steady_clock::now();
  // BRIVO_BENCH_PROFILE=1: the page's functions by their own time over the
  // steady run, from Chromium's sampling profiler (slows the page a little).
  const bool profile = std::getenv("BRIVO_BENCH_PROFILE") != nullptr;
  for (int i = 0; i < posts; ++i) {
    if (i == warmup) {
      atWarm = mainThread();
      if (profile) {
        browser.call("Profiler.enable");
        browser.call("Profiler.setSamplingInterval", {{"interval", 100}});
        browser.call("Profiler.start");
      }
    }
    json d = base;
    d["phase_countdowns"]["phase_ends_in"] = fmt::format("{:.1f}", 69.1 - i * 0.05);
    int k = 0;
    for (auto& [id, p] : d["allplayers"].items()) {
      double dx = ((i + k * 7) % 40) * 3.0, dy = ((i + k * 3) % 30) * 2.0;
      std::string pos = p["position"];
      double x = std::stod(pos), y = std::stod(pos.substr(pos.find(',') + 1));
      p["position"] = fmt::format("{:.2f}, {:.2f}, -160.00", x + dx, y + dy);
      // Now and then someone is hit or buys something.
      if (p["state"]["health"].get<int>() > 0 && (i / 20 + k) % 5 == 0)
        p["state"]["health"] = std::max(1, 100 - (i / 20) % 90);
      p["state"]["money"] = p["state"]["money"].get<int>() + (i / 40) * 50;
      ++k;
    }
    poster.Post("/", d.dump(), "application/json");
    next += 50ms;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(500ms);
  const auto atEnd = mainThread();
  if (profile) {
    const json prof = browser.call("Profiler.stop")["profile"];
    std::map<int, std::string> names;
    std::map<std::string, double> self;
    const auto& nodes = prof["nodes"];
    for (const auto& n : nodes) {
      const auto& f = n["callFrame"];
      std::string name = f.value("functionName", "");
      names[n["id"].get<int>()] =
          (name.empty() ? "(anonyme)" : name) + ":" + std::to_string(f.value("lineNumber", 0) + 1);
    }
    const auto& deltas = prof["timeDeltas"];
    const auto& samples = prof["samples"];
    for (size_t i = 0; i < samples.size() && i < deltas.size(); ++i)
      self[names[samples[i].get<int>()]] += deltas[i].get<double>() / 1000.0;
    std::vector<std::pair<double, std::string>> top;
    for (const auto& [k, v] : self) top.emplace_back(v, k);
    std::sort(top.rbegin(), top.rend());
    for (size_t i = 0; i < std::min<size_t>(top.size(), 25); ++i)
      fmt::print("  profile {:8.1f} ms  {}\n", top[i].first, top[i].second);
  }
  std::vector<double> all = browser.eval("__t").get<std::vector<double>>();
  std::vector<double> warm(all.begin(), all.begin() + std::min<size_t>(all.size(), warmup));
  std::vector<double> times(all.begin() + std::min<size_t>(all.size(), warmup), all.end());
  // The radar's timer redraw, timed in place on the last payload.
  std::vector<double> radar = browser
                                  .eval(R"((() => { const r = [];
    for (let i = 0; i < 300; i++) { const t0 = performance.now(); drawRadar();
                                    r.push(performance.now() - t0); }
    return r; })())")
                                  .get<std::vector<double>>();
  fmt::print("hud_page_payloads_measured: {} (after the first {} of warm-up)\n", times.size(),
             warm.size());
  fmt::print("hud_page_warmup_script_ms_max: {:.2f}\n",
             warm.empty() ? 0.0 : *std::max_element(warm.begin(), warm.end()));
  fmt::print("hud_page_script_ms_per_payload_p50: {:.2f}\n", pct(times, 0.5));
  fmt::print("hud_page_script_ms_per_payload_p99: {:.2f}\n", pct(times, 0.99));
  fmt::print("hud_page_radar_redraw_ms_p50: {:.2f}\n", pct(radar, 0.5));
  fmt::print("hud_page_radar_redraw_ms_p99: {:.2f}\n", pct(radar, 0.99));
  {
    // Whole main-thread time per payload (script, style recalculation and
    // layout included), whatever ran it: the payload handler, the radar's
    // timer, the frames.
    const double n = static_cast<double>(std::max<size_t>(times.size(), 1));
    auto per = [&](const char* k) {
      const auto a = atEnd.find(k);
      const auto b = atWarm.find(k);
      return a == atEnd.end() || b == atWarm.end() ? -1.0 : (a->second - b->second) * 1000.0 / n;
    };
    fmt::print(
        "hud_page_main_thread_ms_per_payload: {:.2f} (script {:.2f}, style {:.2f}, layout "
        "{:.2f})\n",
        per("TaskDuration"), per("ScriptDuration"), per("RecalcStyleDuration"),
        per("LayoutDuration"));
    // Counts, unlike times, do not move with the machine's load.
    fmt::print("hud_page_layouts_per_payload: {:.2f} (style recalculations {:.2f})\n",
               per("LayoutCount") / 1000.0, per("RecalcStyleCount") / 1000.0);
  }
  {
    // The slowest payloads and their place in the run, to tell a warm-up
    // from a cost that comes back.
    std::vector<std::pair<double, size_t>> slow;
    for (size_t i = 0; i < times.size(); ++i) slow.emplace_back(times[i], i);
    std::sort(slow.rbegin(), slow.rend());
    std::string s;
    for (size_t i = 0; i < std::min<size_t>(slow.size(), 12); ++i)
      s += fmt::format(" #{}:{:.1f}", slow[i].second + warm.size(), slow[i].first);
    fmt::print("hud_page_slowest_payloads:{}\n", s);
  }
  server->stop();
  return 0;
}

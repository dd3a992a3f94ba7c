#pragma once
// The HUD's pages in headless Chromium at 1920x1080, served by the real HUD
// server from freshly extracted assets: the fixture the page tests share.
// Console errors fail a test, failed requests (the pages ask only for the
// pictures the payload lists) among them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "control/cdp.h"
#include "hud/extract.h"
#include "hud/hud.h"
#include "hud/options.h"
#include "hud/server.h"
#include "support/testsupport.h"

namespace brivo::hud {

// A game post of the fixtures.
inline nlohmann::json gsiFixture(const std::string& name) {
  return nlohmann::json::parse(test::readText(test::fixturesDir() / "gsi" / name));
}
// Where the page tests leave their screenshots: beside the test binary.
inline std::filesystem::path screenshotDir() {
  return std::filesystem::current_path() / "hud_screenshots";
}

// Console errors and failed requests seen by the page.
// A script counting, of eight points on a ring 8 px around (x, y) of the
// radar's canvas, how many have the side's colour (CT blue, T red).
inline std::string radarRingScript(std::pair<double, double> c, bool ct) {
  return "(() => { const x = document.querySelector('#radar canvas').getContext('2d');"
         " let n = 0; for (let i = 0; i < 8; i++) { const a = i * Math.PI / 4;"
         " const p = x.getImageData(Math.round(" +
         std::to_string(c.first) + " + 8 * Math.cos(a)), Math.round(" + std::to_string(c.second) +
         " + 8 * Math.sin(a)), 1, 1).data;" +
         (ct ? " if (p[2] > 200 && p[0] < 140 && p[3] > 200) n++; }"
             : " if (p[0] > 200 && p[2] < 120 && p[3] > 200) n++; }") +
         " return n; })()";
}

inline std::vector<std::string> unexpectedPageErrors(const std::vector<std::string>& errors) {
  return errors;
}

class HudPageTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "pagetoken";

  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium absent";
    hudExtractAssets(dir_.path(), embeddedHudFiles());
    HudServerOptions o;
    o.hudDir = dir_.path();
    registerHudRoutes(routes_, hud_, o);
    server_ = makeHudServer(routes_, 0, makeNullLogger(), o);
    ASSERT_TRUE(server_->start());
    port_ = server_->port();
    browser_ = std::make_unique<test::Browser>();
    browser_->call(
        "Emulation.setDeviceMetricsOverride",
        {{"width", 1920}, {"height", 1080}, {"deviceScaleFactor", 1}, {"mobile", false}});
    browser_->watchRequests();
    browser_->navigate(base() + "/");
  }
  void TearDown() override {
    if (browser_) {
      std::vector<std::string> errs = unexpectedPageErrors(browser_->errors());
      EXPECT_TRUE(errs.empty()) << errs.front();
    }
    browser_.reset();
    if (server_) server_->stop();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A JSON body posted to one of the server's routes; 200 expected.
  void postJson(const std::string& path, const nlohmann::json& body) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post(path, body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << path;
  }
  // A game post, with the token.
  void post(nlohmann::json doc) {
    doc["auth"]["token"] = kToken;
    postJson("/", doc);
  }
  // The default options changed by `edit`.
  void options(const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json o = hudDefaultOptions();
    edit(o);
    postJson("/api/options", o);
  }
  nlohmann::json eval(const std::string& js) { return browser_->eval(js); }
  std::string text(const std::string& selector) {
    return eval("(document.querySelector(" + nlohmann::json(selector).dump() +
                ") || {}).textContent || ''")
        .get<std::string>();
  }

  test::TempDir dir_;
  Hud hud_{kToken, makeNullLogger()};
  web::Routes routes_;
  int port_ = 0;
  std::unique_ptr<web::Server> server_;
  std::unique_ptr<test::Browser> browser_;
};

}  // namespace brivo::hud

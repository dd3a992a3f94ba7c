// The statistics page rendered by headless Chromium from the /stats route,
// with /bot/stats fed by a companion stand-in.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "common/assets.h"
#include "companion/botremote.h"
#include "companion/routes.h"
#include "twitch/oauth_standins.h"

namespace brivo::companion {
namespace {

using test::StandIn;

// Local calendar date `daysAgo` days before today, as the page keys it.
std::string dayKey(int daysAgo) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_mday -= daysAgo;
  t.tm_hour = 12;
  std::mktime(&t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

// Text with the French digit-group spaces (U+202F, U+00A0) removed.
std::string digits(std::string s) {
  for (const char* sp : {"\u202f", "\u00a0", " "}) {
    for (size_t p; (p = s.find(sp)) != std::string::npos;) s.erase(p, std::string(sp).size());
  }
  return s;
}

// Text content of the element with `id` (no nested markup).
std::string byId(const std::string& dom, const std::string& id) {
  std::smatch m;
  std::regex re("id=\"" + id + "\"[^>]*>([^<]*)<");
  return std::regex_search(dom, m, re) ? m[1].str() : "<absent>";
}

class StatsPage : public ::testing::Test {
 protected:
  StatsPage() : server_(routes_) { registerCompanionRoutes(routes_, remote_, dir_.path()); }

  // The DOM of /stats after the page has loaded and rendered.
  std::string render() {
    auto out = dir_ / "dom.html";
    std::filesystem::remove(out);
    test::Child chrome({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--user-data-dir=" + (dir_ / "profile").string(),
                        "--virtual-time-budget=3000", "--dump-dom", server_.base() + "/stats"},
                       out);
    EXPECT_EQ(chrome.wait(std::chrono::seconds(90)), 0);
    std::string all = test::readText(out);
    auto a = all.find("<html"), b = all.rfind("</html>");
    return a == std::string::npos || b == std::string::npos ? all : all.substr(a, b + 7 - a);
  }

  test::TempDir dir_;
  http::Client http_;
  ConfigStore store_;
  SystemClock clock_;
  MemoryLogger log_;
  StandIn svc_;
  BotRemote remote_{BotRemoteDeps{http_, store_, clock_, log_, {}, svc_.base()}};
  web::Routes routes_;
  test::RouteServer server_;
};

TEST_F(StatsPage, ShowsFiguresChartAndDaysOfThePeriod) {
  nlohmann::json days = nlohmann::json::object();
  days[dayKey(1)] = {{"messages", 1200},  {"follows", 3},         {"unfollows", 1},  {"subs", 2},
                     {"resubs", 1},       {"giftSubs", 5},        {"bits", 1500},    {"raids", 1},
                     {"viewerSum", 3000}, {"viewerSamples", 100}, {"viewerPeak", 45}};
  days[dayKey(3)] = {{"messages", 800},
                     {"follows", 2},
                     {"viewerSum", 1000},
                     {"viewerSamples", 50},
                     {"viewerPeak", 60}};
  days[dayKey(40)] = {{"messages", 99999}, {"viewerPeak", 999}};  // outside 7 days
  svc_.reply("/api/stats", 200,
             nlohmann::json{{"days", days}, {"viewersNow", 12}, {"followersTotal", 12345}}.dump());

  std::string dom = render();
  ASSERT_NE(dom.find("Statistiques de la chaîne"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_EQ(digits(byId(dom, "followersTotal")), "12345");
  EXPECT_NE(byId(dom, "followersTotal").find("\u202f"), std::string::npos);  // French grouping
  EXPECT_EQ(byId(dom, "viewersNow"), "12");
  EXPECT_EQ(byId(dom, "avgViewers"), "27");  // (3000 + 1000) / 150, rounded
  EXPECT_EQ(byId(dom, "peakViewers"), "60");
  std::map<std::string, std::string> totals = {
      {"messages", "2000"}, {"follows", "5"},  {"unfollows", "1"}, {"subs", "2"},
      {"resubs", "1"},      {"giftSubs", "5"}, {"bits", "1500"},   {"raids", "1"}};
  for (auto& [k, v] : totals) EXPECT_EQ(digits(byId(dom, "tot-" + k)), v) << k;

  // Seven bars, oldest first, values printed.
  std::regex bar("class=\"col\" data-day=\"([0-9-]+)\" data-value=\"([0-9]+)\"");
  std::vector<std::pair<std::string, std::string>> bars;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), bar); it != std::sregex_iterator();
       ++it)
    bars.emplace_back((*it)[1].str(), (*it)[2].str());
  ASSERT_EQ(bars.size(), 7u);
  EXPECT_EQ(bars.front().first, dayKey(6));
  EXPECT_EQ(bars.back().first, dayKey(0));
  EXPECT_EQ(bars[5], (std::pair<std::string, std::string>{dayKey(1), "1200"}));
  EXPECT_EQ(bars[3], (std::pair<std::string, std::string>{dayKey(3), "800"}));
  EXPECT_NE(dom.find("class=\"num\">1\u202f200<"), std::string::npos);

  // Table: days with data only, newest first.
  std::regex row("<tr data-day=\"([0-9-]+)\">");
  std::vector<std::string> rows;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
       ++it)
    rows.push_back((*it)[1].str());
  EXPECT_EQ(rows, (std::vector<std::string>{dayKey(1), dayKey(3)}));
  EXPECT_EQ(dom.find("<div class=\"empty\">"), std::string::npos);
  EXPECT_EQ(byId(dom, "error"), "");
}

TEST_F(StatsPage, EmptyPeriodAndServiceFailure) {
  svc_.reply("/api/stats", 200, R"({"days":{},"viewersNow":0,"followersTotal":3})");
  std::string empty = render();
  EXPECT_NE(empty.find("<div class=\"empty\">Aucune activité enregistrée sur la période.</div>"),
            std::string::npos);
  EXPECT_EQ(empty.find("<tr data-day="), std::string::npos);
  EXPECT_EQ(byId(empty, "followersTotal"), "3");

  svc_.reply("/api/stats", 500, "boom", "text/plain");
  std::string failed = render();
  EXPECT_EQ(byId(failed, "error"),
            "Statistiques indisponibles : serveur BrivoBot injoignable : HTTP 500 : boom");
}

// The built-in page driven through its period selector: the override file is
// the page itself plus a script that clicks like a user would.
TEST_F(StatsPage, PeriodSelector) {
  nlohmann::json days = nlohmann::json::object();
  for (int ago : {2, 4, 6, 25, 40}) days[dayKey(ago)] = {{"messages", ago}};
  svc_.reply("/api/stats", 200, nlohmann::json{{"days", days}}.dump());
  auto bars = [](const std::string& dom) {
    std::vector<std::string> out;
    std::regex bar("class=\"col\" data-day=\"([0-9-]+)\"");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), bar); it != std::sregex_iterator();
         ++it)
      out.push_back((*it)[1].str());
    return out;
  };
  auto page = std::string(*asset("stats.html"));
  auto withScript = [&](const std::string& js) {
    std::string p = page;
    p.insert(p.rfind("</body>"), "<script>" + js + "</script>");
    test::writeText(dir_ / "stats.html", p);
  };

  withScript(R"(document.querySelector('[data-days="30"]').click();)");
  std::string d30 = render();
  auto b30 = bars(d30);
  ASSERT_EQ(b30.size(), 30u);
  EXPECT_EQ(b30.front(), dayKey(29));
  EXPECT_EQ(digits(byId(d30, "tot-messages")), "37");       // 2 + 4 + 6 + 25
  EXPECT_EQ(d30.find("class=\"num\""), std::string::npos);  // no values past 21 days

  // A custom range given backwards is put in order.
  withScript(
      "const f = document.getElementById('from'), t = document.getElementById('to');"
      "f.value = '" +
      dayKey(2) + "'; t.value = '" + dayKey(5) +
      "';"
      "f.dispatchEvent(new Event('change')); t.dispatchEvent(new Event('change'));");
  std::string custom = render();
  EXPECT_EQ(bars(custom), (std::vector<std::string>{dayKey(5), dayKey(4), dayKey(3), dayKey(2)}));
  EXPECT_EQ(digits(byId(custom, "tot-messages")), "6");  // 4 + 2
}

}  // namespace
}  // namespace brivo::companion

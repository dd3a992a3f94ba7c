// The update offer: the newer version comes from the companion service (a
// loopback stand-in reached through the program's own client), is asked in
// the background at most every 6 hours (10 minutes after a failure), and
// only a strictly newer version is offered.
#include "update/version_check.h"

#include <gtest/gtest.h>

#include "../platform/http_standin.h"
#include "support/http_request.h"
#include "update/service.h"
#include "web/server.h"

namespace brivo::update {
namespace {

using nlohmann::json;

TEST(CompareVersions, OrdersDottedNumbersAndRefusesAnythingElse) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"1.9.0", "1.9.1", -1},  {"1.9.1", "1.9.0", 1},   {"1.9.0", "1.9.0", 0},
      {"1.9", "1.9.0", 0},     {"1.10.0", "1.9.9", 1},  {"2", "1.99.99", 1},
      {"1.9.0", "", {}},       {"1.9.0", "1.9.x", {}},  {"1.9.0", "1..9", {}},
      {"1.9.0", "1.9.", {}},   {"1.9.0", "v1.9.1", {}}, {"1.9.0", "1.9.1-beta", {}},
      {"1", "9999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(LatestFromAnswer, TakesOnlyAVersionText) {
  EXPECT_EQ(*latestFromAnswer(R"({"latest":"1.9.1"})"), "1.9.1");
  for (const char* bad :
       {"", "[]", "{}", R"({"latest":191})", R"({"latest":"<b>2</b>"})", R"({"latest":"1.9.1 "})"})
    EXPECT_FALSE(latestFromAnswer(bad)) << bad;
}

class VersionCheckTest : public ::testing::Test {
 protected:
  VersionCheck make(bool selfUpdate = false) {
    return VersionCheck(
        VersionCheckDeps{"1.9.0", latestFromService(remote_), selfUpdate, &clock_, &tasks_, log_});
  }
  // The answer once the check it starts (if any) is over.
  json settled(VersionCheck& v) {
    v.state();
    tasks_.waitIdle();
    return v.state();
  }
  int asked() const { return service_.count("/api/version"); }

  test::HttpStandIn service_;
  http::Client http_;
  ConfigStore store_;
  FakeClock clock_;
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  companion::BotRemote remote_{
      companion::BotRemoteDeps{http_, store_, clock_, *log_, {}, service_.base()}};
  TaskGroup tasks_;
};

TEST_F(VersionCheckTest, OffersOnlyANewerVersionAndAsksAtMostEverySixHours) {
  service_.reply("/api/version", 200, R"({"latest":"1.9.0"})");
  auto v = make();
  // Nothing known before the service has answered.
  auto first = v.state();
  EXPECT_EQ(first["available"], false);
  EXPECT_EQ(first["current"], "1.9.0");
  tasks_.waitIdle();
  auto same = v.state();
  EXPECT_EQ(same["latest"], "1.9.0");
  EXPECT_EQ(same["available"], false);
  EXPECT_EQ(same["selfUpdate"], false);
  EXPECT_EQ(service_.seen("/api/version").at(0).method, "POST");

  // A newer release is not asked for before six hours have passed.
  service_.reply("/api/version", 200, R"({"latest":"1.10.0"})");
  clock_.advance(kCheckEvery - std::chrono::seconds(1));
  EXPECT_EQ(settled(v)["available"], false);
  EXPECT_EQ(asked(), 1);
  clock_.advance(std::chrono::seconds(1));
  auto newer = settled(v);
  EXPECT_EQ(asked(), 2);
  EXPECT_EQ(newer["latest"], "1.10.0");
  EXPECT_EQ(newer["available"], true);
}

TEST_F(VersionCheckTest, AFailedAskKeepsWhatWasKnownAndRetriesAfterTenMinutes) {
  service_.reply("/api/version", 200, R"({"latest":"1.9.3"})");
  auto v = make(true);
  EXPECT_EQ(settled(v)["available"], true);
  EXPECT_EQ(v.state()["selfUpdate"], true);

  clock_.advance(kCheckEvery);
  service_.reply("/api/version", 503, "maintenance");
  auto kept = settled(v);
  EXPECT_EQ(kept["latest"], "1.9.3");
  EXPECT_EQ(kept["available"], true);
  EXPECT_TRUE(log_->contains("Mise à jour : version disponible inconnue : HTTP 503 : maintenance"));

  // An older version from the service (a rollback) offers nothing.
  service_.reply("/api/version", 200, R"({"latest":"1.8.9"})");
  clock_.advance(kRetryEvery - std::chrono::seconds(1));
  EXPECT_EQ(settled(v)["latest"], "1.9.3");
  clock_.advance(std::chrono::seconds(1));
  auto rolled = settled(v);
  EXPECT_EQ(rolled["latest"], "1.8.9");
  EXPECT_EQ(rolled["available"], false);
  EXPECT_EQ(asked(), 3);
}

TEST_F(VersionCheckTest, RouteAnswersWithoutWaitingForTheService) {
  service_.stall("/api/version");
  auto v = make();
  web::Routes routes;
  v.registerRoutes(routes);
  web::Server server(std::move(routes), web::ServerOptions{}, log_);
  ASSERT_TRUE(server.start());
  auto r = test::httpRequest(server.port(), "GET", "/update/check");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["available"], false);
  service_.release();
  tasks_.waitIdle();
  server.stop();
}

}  // namespace
}  // namespace brivo::update

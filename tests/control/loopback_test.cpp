// The control panel's server on loopback, through a plain HTTP client: the
// same checks on Linux and, under Wine, on Windows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "control/control_fixture.h"
#include "support/http_request.h"

namespace brivo::test {
namespace {

using nlohmann::json;

TEST(ControlLoopback, StatusDelayAndAccessRule) {
  ControlFixture f;
  f.status.delayNs = 3'000'000'000;
  f.start();

  auto st = httpRequest(f.port, "GET", "/status");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->status, 200);
  auto j = json::parse(st->body, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << st->body;
  EXPECT_DOUBLE_EQ(j["delaySec"].get<double>(), 3.0);

  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    int64_t delayNs;  // after the request
  };
  const std::vector<Case> cases = {
      {"POST", "/delay?sec=12", {}, 204, 12'000'000'000},
      {"GET", "/delay?sec=40", {}, 405, 12'000'000'000},
      {"POST", "/delay?sec=40", {{"Origin", "https://evil.example"}}, 403, 12'000'000'000},
      {"POST", "/delay?sec=abc", {}, 400, 12'000'000'000},
      {"POST", "/delay?sec=301", {}, 204, 300'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = httpRequest(f.port, c.method, c.target, "", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(f.status.delayNs.load(), c.delayNs);
  }
}

// Settings from the panel reach the file through the cipher and a rename:
// no temporary file stays behind, the key is never stored in clear.
TEST(ControlLoopback, ConfigSavedWithTheKeyProtected) {
  ControlFixture f;
  f.start();
  json body = {{"streamKey", "live_loopback_key"}, {"listenAddr", ":1936"}};
  auto r =
      httpRequest(f.port, "POST", "/config", body.dump(), {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(f.config.get().streamKey, "live_loopback_key");
  auto saved = json::parse(readText(f.dir / "config.json"), nullptr, false);
  ASSERT_FALSE(saved.is_discarded());
  EXPECT_EQ(saved["streamKey"], "dpapi:" + base64Encode("sealed:live_loopback_key"));
  EXPECT_EQ(saved["listenAddr"], ":1936");
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  // The answer to GET never shows the key.
  auto g = httpRequest(f.port, "GET", "/config");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body.find("live_loopback_key"), std::string::npos);
}

}  // namespace
}  // namespace brivo::test

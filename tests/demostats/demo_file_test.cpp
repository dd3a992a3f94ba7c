// The command-line dump of a demo file: the real demos of the fixtures, a
// damaged copy and a missing file.
#include "demostats/demo_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/testsupport.h"

using namespace brivo;

namespace {

std::filesystem::path fixture(const char* name) {
  return std::filesystem::path(BRIVO_FIXTURES_DIR) / "cs2" / name;
}

nlohmann::json dump(const std::filesystem::path& p, MemoryLogger& log, Status* ended = nullptr) {
  std::ostringstream out;
  Status status = demostats::debugParseDemo(p, log, out);
  if (ended) *ended = status;
  std::string s = out.str();
  EXPECT_EQ(s.back(), '\n');
  return nlohmann::json::parse(s);
}

}  // namespace

TEST(DemoDump, PrintsTheHistoryOfARealDemo) {
  for (const char* name : {"14065.dem", "14160.dem", "14090.dem"}) {
    SCOPED_TRACE(name);
    std::ifstream rf(fixture((std::string(name) + ".reference.json").c_str()));
    auto ref = nlohmann::json::parse(rf);
    MemoryLogger log;
    Status ended;
    auto j = dump(fixture(name), log, &ended);
    EXPECT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(j["map"], ref["header"]["map_name"]);
    EXPECT_EQ(demostats::demoFileMapName(fixture(name)),
              ref["header"]["map_name"].get<std::string>());
    // These recordings hold a match start but no played round.
    EXPECT_EQ(j["count"], 0);
    EXPECT_EQ(j["rounds"], nlohmann::json::array());
    EXPECT_TRUE(j["stats"].is_object());
    EXPECT_TRUE(j["kills"].is_object());
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(DemoDump, DamagedDemoWarnsAndKeepsWhatWasRead) {
  test::TempDir dir;
  std::ifstream in(fixture("14065.dem"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  {
    std::ofstream out(dir / "cut.dem", std::ios::binary);
    out << bytes.substr(0, bytes.size() / 2);
  }
  MemoryLogger log;
  Status ended;
  auto j = dump(dir / "cut.dem", log, &ended);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message().rfind("démo tronquée à ", 0), 0u) << ended.error().message();
  EXPECT_EQ(j["map"], "de_nuke");
  EXPECT_TRUE(log.contains("Parse démo incomplet (cut.dem) : ")) << log.lines().size();
  EXPECT_FALSE(log.contains("Erreur parse"));
}

TEST(DemoDump, MissingFileLogsAnErrorAndPrintsAnEmptyHistory) {
  test::TempDir dir;
  MemoryLogger log;
  Status ended;
  auto j = dump(dir / "absent.dem", log, &ended);
  EXPECT_FALSE(ended);
  EXPECT_EQ(j["map"], "");
  EXPECT_EQ(j["count"], 0);
  EXPECT_EQ(j["rounds"], nlohmann::json::array());
  EXPECT_TRUE(log.contains("Erreur parse : "));
  EXPECT_EQ(demostats::demoFileMapName(dir / "absent.dem"), "");
}

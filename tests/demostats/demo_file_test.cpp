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

nlohmann::json dump(const std::filesystem::path& p, MemoryLogger& log) {
  std::ostringstream out;
  demostats::debugParseDemo(p, log, out);
  std::string s = out.str();
  EXPECT_EQ(s.back(), '\n');
  return nlohmann::json::parse(s);
}

}  // namespace

TEST(DemoDump, PrintsTheHistoryOfARealDemo) {
  for (const char* name : {"14065.dem", "14160.dem"}) {
    SCOPED_TRACE(name);
    std::ifstream rf(fixture((std::string(name) + ".reference.json").c_str()));
    auto ref = nlohmann::json::parse(rf);
    MemoryLogger log;
    auto j = dump(fixture(name), log);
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
  auto j = dump(dir / "cut.dem", log);
  EXPECT_EQ(j["map"], "de_nuke");
  EXPECT_TRUE(log.contains("Parse démo incomplet (cut.dem) : ")) << log.lines().size();
  EXPECT_FALSE(log.contains("Erreur parse"));
}

TEST(DemoDump, MissingFileLogsAnErrorAndPrintsAnEmptyHistory) {
  test::TempDir dir;
  MemoryLogger log;
  auto j = dump(dir / "absent.dem", log);
  EXPECT_EQ(j["map"], "");
  EXPECT_EQ(j["count"], 0);
  EXPECT_EQ(j["rounds"], nlohmann::json::array());
  EXPECT_TRUE(log.contains("Erreur parse : "));
  EXPECT_EQ(demostats::demoFileMapName(dir / "absent.dem"), "");
}

#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/testsupport.h"

namespace brivo {

TEST(Log, LinesAreKeyValueWithQuotedMessage) {
  auto line = formatLogLine(LogLevel::Warning, "Délai \"plafonné\"\nà 300 s.");
  std::regex re(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=warning msg="Délai \\"plafonné\\"\\nà 300 s\."$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

TEST(Log, ProcessLoggerAppendsToFile) {
  test::TempDir d;
  auto p = (d / "brivo.log").string();
  test::writeText(p, "old line\n");
  bool ok = false;
  auto l = makeProcessLogger(p, &ok);
  ASSERT_TRUE(ok);
  l->info("Filler prêt : {} frames", 240);
  l->error("boom");
  auto text = test::readText(p);
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
  EXPECT_NE(text.find("level=info msg=\"Filler prêt : 240 frames\""), std::string::npos);
  EXPECT_NE(text.find("level=error msg=\"boom\""), std::string::npos);
}

TEST(Log, UnopenableFileFallsBackToStderr) {
  test::TempDir d;
  test::writeText(d / "file", "");
  bool ok = true;
  auto l = makeProcessLogger((d / "file" / "brivo.log").string(), &ok);
  EXPECT_FALSE(ok);
  l->info("still works");
}

TEST(Log, ErrorOnceReportsEachDistinctTextOnceUntilReset) {
  ErrorOnce once;
  EXPECT_TRUE(once.first("HTTP 500"));
  EXPECT_FALSE(once.first("HTTP 500"));
  EXPECT_TRUE(once.first("timeout"));
  EXPECT_FALSE(once.first("HTTP 500"));
  once.reset();
  EXPECT_TRUE(once.first("HTTP 500"));
}

}  // namespace brivo

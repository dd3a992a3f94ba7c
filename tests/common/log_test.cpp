/*
 * Pins down the exact text of a log line, the zone offset in its time stamp, where the process
 * logger writes, and the filter that lets a repeated error text through once. The format tests
 * match the string returned by formatLogLine, while the logger tests write through
 * makeProcessLogger and read the file back. The zone test changes TZ for the whole process, so
 * each case restores it before the next one starts.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>

#include "platform/fileio.h"
#include "support/testsupport.h"

namespace brivo {

TEST(Log, LinesAreKeyValueWithQuotedMessage) {
  auto line = formatLogLine(LogLevel::Warning, "Délai \"plafonné\"\nà 300 s.");
  // In this raw string `\\"` matches a backslash followed by a quote and `\\n` a backslash
  // followed by the letter n, so the message's newline must be escaped and the entry stays on one
  // line.
  std::regex re(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=warning msg="Délai \\"plafonné\\"\\nà 300 s\."$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

namespace {

// Sets TZ for the scope (POSIX form, which the Windows C runtime reads too).
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~ZoneGuard() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* tz) {
#ifdef _WIN32
    // An empty value makes _putenv_s remove the variable, so a null tz unsets TZ here as unsetenv
    // does on the other branch.
    _putenv_s("TZ", tz ? tz : "");
    _tzset();
#else
    if (tz)
      setenv("TZ", tz, 1);
    else
      unsetenv("TZ");
    tzset();
#endif
  }
  // A copy, because the pointer from getenv may not outlive the change of TZ; empty means TZ was
  // unset and must be unset again.
  std::optional<std::string> old_;
};

}  // namespace

// The offset is the local zone's, written +hh:mm, in both directions.
TEST(Log, TimesCarryTheLocalOffset) {
  const std::time_t instant = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* tz;
    long offset;
    int hour, minute;
    const char* zone;
  };
  // POSIX counts hours west of Greenwich as positive, so IST-05:30 is five and a half hours ahead
  // of UTC: 22:13 + 5:30 gives 3:43 the next day.
  const Case cases[] = {
      {"UTC0", 0, 22, 13, "+00:00"},
      {"IST-05:30", 5 * 3600 + 1800, 3, 43, "+05:30"},
      {"BRT+03", -3 * 3600, 19, 13, "-03:00"},
      {"NST+03:30", -(3 * 3600 + 1800), 18, 43, "-03:30"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    auto lt = platform::localTime(instant);
    EXPECT_EQ(lt.utcOffset, c.offset) << c.tz;
    EXPECT_EQ(lt.tm.tm_hour, c.hour) << c.tz;
    EXPECT_EQ(lt.tm.tm_min, c.minute) << c.tz;
    // This line carries the current time, not `instant`; the offset still matches because these
    // zones have no daylight saving rule.
    auto line = formatLogLine(LogLevel::Info, "x");
    EXPECT_NE(line.find(std::string(c.zone) + " level=info"), std::string::npos)
        << c.tz << " : " << line;
  }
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
  // Read while the logger is still alive, so lines must reach the file without waiting for its
  // destruction.
  auto text = test::readText(p);
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
  EXPECT_NE(text.find("level=info msg=\"Filler prêt : 240 frames\""), std::string::npos);
  EXPECT_NE(text.find("level=error msg=\"boom\""), std::string::npos);
}

// The log sits in the user's own folder, whose name may be outside ASCII;
// a missing folder is created.
TEST(Log, ProcessLoggerFileUnderANameOutsideAscii) {
  test::TempDir d;
  auto dir = d.path() / std::filesystem::path(u8"H\u00e9l\u00e8ne \u4e2d");
  bool ok = false;
  auto l = makeProcessLogger(platform::pathText(dir / "brivo.log"), &ok);
  ASSERT_TRUE(ok);
  l->info("prêt");
  EXPECT_NE(test::readText(dir / "brivo.log").find("msg=\"prêt\""), std::string::npos);
}

TEST(Log, UnopenableFileFallsBackToStderr) {
  test::TempDir d;
  // A regular file used as a folder makes the log path below impossible to open.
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

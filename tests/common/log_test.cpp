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

namespace {

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// A flood of lines of one kind (the same text with other numbers) writes a
// burst, then one line that counts the rest once the window is over.
TEST(Log, RepeatedLinesAreCountedNotWritten) {
  test::TempDir d;
  const auto p = d / "brivo.log";
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LogLimits lim;
  lim.burst = 5;
  lim.window = std::chrono::seconds(60);
  bool ok = false;
  auto l = makeProcessLogger(platform::pathText(p), &ok, lim, [&now] { return now; });
  ASSERT_TRUE(ok);
  for (int i = 0; i < 1000; ++i)
    l->info("RTMP : connexion {} (127.0.0.1:{}) fermée : trop de connexions", i, 40000 + i);
  l->info("autre chose");
  auto text = test::readText(p);
  EXPECT_EQ(countOf(text, "fermée : trop de connexions"), 5u);
  EXPECT_EQ(countOf(text, "autre chose"), 1u);
  now += std::chrono::seconds(61);
  l->info("RTMP : connexion {} (127.0.0.1:{}) fermée : trop de connexions", 1000, 41000);
  text = test::readText(p);
  EXPECT_NE(text.find("connexion 999 (127.0.0.1:40999) fermée : trop de connexions … (répété 995 "
                      "fois)"),
            std::string::npos)
      << text.substr(text.size() > 600 ? text.size() - 600 : 0);
  EXPECT_NE(text.find("connexion 1000 (127.0.0.1:41000)"), std::string::npos);
  // Held back when the logger ends: counted too.
  for (int i = 0; i < 8; ++i) l->warn("lecture {} : délai dépassé", i);
  l.reset();
  EXPECT_NE(test::readText(p).find("lecture 7 : délai dépassé … (répété 3 fois)"),
            std::string::npos);
}

// Outside text is cut, at a character boundary, and says how much was cut.
TEST(Log, LongMessagesAreCut) {
  test::TempDir d;
  const auto p = d / "brivo.log";
  LogLimits lim;
  lim.maxMessageBytes = 1000;
  auto l = makeProcessLogger(platform::pathText(p), nullptr, lim);
  std::string team;
  while (team.size() < 100000) team += "é";
  l->warn("équipe {} introuvable", team);
  auto text = test::readText(p);
  EXPECT_LT(text.size(), 1200u);
  EXPECT_NE(text.find("é … (99"), std::string::npos) << text;
  EXPECT_NE(text.find(" octets coupés)"), std::string::npos);
  EXPECT_EQ(capMessage("court", 1000), "court");
  EXPECT_EQ(capMessage("aéb", 2), "a … (3 octets coupés)");
}

// brivo.log is renamed aside past its size; only keptFiles old ones stay.
TEST(Log, FileIsRotatedBySize) {
  test::TempDir d;
  const auto p = d / "brivo.log";
  LogLimits lim;
  lim.maxFileBytes = 4000;
  lim.keptFiles = 2;
  lim.burst = 100000;
  auto l = makeProcessLogger(platform::pathText(p), nullptr, lim);
  const std::string pad(100, 'x');
  for (int i = 0; i < 500; ++i) l->info("ligne {} {}", i, pad);
  l.reset();
  for (const char* name : {"brivo.log", "brivo.1.log", "brivo.2.log"}) {
    ASSERT_TRUE(std::filesystem::exists(d / name)) << name;
    EXPECT_LE(std::filesystem::file_size(d / name), 4000u) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(d / "brivo.3.log"));
  EXPECT_NE(test::readText(p).find("ligne 499 "), std::string::npos);
  // The newest lines, in order across the files.
  auto older = test::readText(d / "brivo.1.log");
  auto last = older.rfind("ligne ");
  ASSERT_NE(last, std::string::npos);
  int n = std::stoi(older.substr(last + 6));
  EXPECT_NE(test::readText(p).find("ligne " + std::to_string(n + 1) + " "), std::string::npos);
}

#ifndef _WIN32
// Programs started from Brivo (ffmpeg, a browser, whatever a library runs
// with popen) do not get the log file.
TEST(Log, FileIsNotInheritedByChildren) {
  test::TempDir d;
  const auto p = d / "brivo.log";
  auto l = makeProcessLogger(platform::pathText(p), nullptr);
  l->info("ouvert");
  std::FILE* sh = popen("ls -l /proc/$$/fd", "r");
  ASSERT_NE(sh, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, sh)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(sh), 0);
  EXPECT_NE(out.find(" -> "), std::string::npos) << out;
  EXPECT_EQ(out.find("brivo.log"), std::string::npos) << out;
}
#endif

}  // namespace brivo

#pragma once
// The process logger: levelled key=value lines (time, level, msg) written to
// brivo.log and to standard error. Levels: error, warning, info.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brivo {

enum class LogLevel { Info, Warning, Error };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(LogLevel level, std::string_view msg) = 0;

  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) {
    log(LogLevel::Info, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) {
    log(LogLevel::Warning, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) {
    log(LogLevel::Error, fmt::format(f, std::forward<Args>(a)...));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Formats one line: time=2026-12-15T10:00:00.000+01:00 level=info msg="..."
std::string formatLogLine(LogLevel level, std::string_view msg);

// Logs to `path` (UTF-8; appended, mode 0644) and to stderr. When the file cannot be
// opened, logs to stderr only; `fileOk` tells which happened.
// `s` in double quotes with quotes, backslashes and control characters
// escaped, as the log shows outside text.
std::string quote(std::string_view s);

// What keeps a flood of lines from filling the disk.
struct LogLimits {
  // A longer message is cut (at a character boundary) and says how much was left out.
  size_t maxMessageBytes = 4096;
  // Lines of one kind (the same text but for its numbers) written per window;
  // the rest are counted and told in one line once the window is over.
  size_t burst = 20;
  std::chrono::milliseconds window{60000};
  // brivo.log is renamed brivo.1.log (and so on up to keptFiles) past this size.
  std::uint64_t maxFileBytes = 10u << 20;
  size_t keptFiles = 3;
};

using LogClock = std::function<std::chrono::steady_clock::time_point()>;

// `msg` cut to `max` bytes at a UTF-8 character boundary, with
// " … (N octets coupés)" after it when something was cut.
std::string capMessage(std::string_view msg, size_t max);

// Holds back repeated lines: pass() gives the lines to write for `msg` at
// `now` (the line itself while its kind is within the burst; before it, the
// count of the lines of that kind held back in the window just over).
class RepeatFilter {
 public:
  RepeatFilter(size_t burst, std::chrono::milliseconds window, size_t maxKinds = 512)
      : burst_(burst), window_(window), maxKinds_(maxKinds) {}
  std::vector<std::string> pass(std::string_view msg, std::chrono::steady_clock::time_point now);
  // The counts still held back (at the end).
  std::vector<std::string> drain();

 private:
  struct Kind {
    std::chrono::steady_clock::time_point start;
    size_t lines = 0;
    size_t held = 0;
    std::string last;
  };
  static std::string summary(const Kind& k);
  size_t burst_;
  std::chrono::milliseconds window_;
  size_t maxKinds_;
  std::map<std::string, Kind> kinds_;
};

LoggerPtr makeProcessLogger(const std::string& path, bool* fileOk = nullptr,
                            const LogLimits& limits = {}, LogClock clock = {});

// Writes to stderr only.
LoggerPtr makeStderrLogger();

// Drops everything.
LoggerPtr makeNullLogger();

// Keeps every line in memory; for tests and for the start-up report.
class MemoryLogger : public Logger {
 public:
  struct Line {
    LogLevel level;
    std::string msg;
  };
  void log(LogLevel level, std::string_view msg) override;
  std::vector<Line> lines() const;
  bool contains(std::string_view needle) const;
  size_t count(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// For a periodic task that keeps failing: each distinct error text is logged
// once; a success (reset) lets the same text be logged again later.
class ErrorOnce {
 public:
  explicit ErrorOnce(size_t maxRemembered = 64) : max_(maxRemembered) {}
  // Returns true when `text` had not been reported yet (the caller logs it).
  bool first(const std::string& text);
  void reset();

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
  size_t max_;
};

}  // namespace brivo

#pragma once
// The process logger: levelled key=value lines (time, level, msg) written to
// brivo.log and to standard error. Levels: error, warning, info.
#include <fmt/format.h>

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

LoggerPtr makeProcessLogger(const std::string& path, bool* fileOk = nullptr);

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

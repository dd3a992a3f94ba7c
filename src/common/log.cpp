#include "common/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/fileio.h"

namespace brivo {
namespace {

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
  }
  return "info";
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

class SpdLogger : public Logger {
 public:
  explicit SpdLogger(std::shared_ptr<spdlog::logger> l) : l_(std::move(l)) {}
  void log(LogLevel level, std::string_view msg) override {
    l_->log(spdlog::level::info, "{}", formatLogLine(level, msg));
    if (level == LogLevel::Error) l_->flush();
  }

 private:
  std::shared_ptr<spdlog::logger> l_;
};

// The log file, appended to. Opened through a path rather than spdlog's
// narrow file name, which Windows would read in its ANSI code page.
class AppendFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(const std::filesystem::path& p) {
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    out_.open(p, std::ios::binary | std::ios::app);
  }
  bool isOpen() const { return out_.is_open(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    out_.write(buf.data(), std::streamsize(buf.size()));
  }
  void flush_() override { out_.flush(); }

 private:
  std::ofstream out_;
};

class NullLogger : public Logger {
 public:
  void log(LogLevel, std::string_view) override {}
};

}  // namespace

std::string formatLogLine(LogLevel level, std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto lt = platform::localTime(t);
  const std::tm& tm = lt.tm;
  // Written out rather than with strftime: "%z" names the zone on Windows.
  std::string date = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = std::labs(lt.utcOffset) / 60;
  std::string zone =
      fmt::format("{}{:02d}:{:02d}", lt.utcOffset < 0 ? '-' : '+', off / 60, off % 60);
  return fmt::format("time={}.{:03d}{} level={} msg={}", date, int(ms.count()), zone,
                     levelName(level), quote(msg));
}

LoggerPtr makeProcessLogger(const std::string& path, bool* fileOk) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto file = std::make_shared<AppendFileSink>(platform::pathFromUtf8(path));
  bool ok = file->isOpen();
  if (ok) {
    (void)platform::setFileMode(platform::pathFromUtf8(path), 0644);
    sinks.push_back(file);
  }
  if (fileOk) *fileOk = ok;
  auto l = std::make_shared<spdlog::logger>("brivo", sinks.begin(), sinks.end());
  l->set_pattern("%v");
  l->set_level(spdlog::level::info);
  l->flush_on(spdlog::level::info);
  return std::make_shared<SpdLogger>(l);
}

LoggerPtr makeStderrLogger() {
  auto l = std::make_shared<spdlog::logger>("brivo-stderr",
                                            std::make_shared<spdlog::sinks::stderr_sink_mt>());
  l->set_pattern("%v");
  return std::make_shared<SpdLogger>(l);
}

LoggerPtr makeNullLogger() { return std::make_shared<NullLogger>(); }

void MemoryLogger::log(LogLevel level, std::string_view msg) {
  std::lock_guard lk(mu_);
  lines_.push_back({level, std::string(msg)});
}

std::vector<MemoryLogger::Line> MemoryLogger::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

bool MemoryLogger::contains(std::string_view needle) const { return count(needle) > 0; }

size_t MemoryLogger::count(std::string_view needle) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& l : lines_)
    if (l.msg.find(needle) != std::string::npos) ++n;
  return n;
}

bool ErrorOnce::first(const std::string& text) {
  std::lock_guard lk(mu_);
  if (seen_.count(text)) return false;
  if (seen_.size() >= max_) seen_.clear();
  seen_.insert(text);
  return true;
}

void ErrorOnce::reset() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

}  // namespace brivo

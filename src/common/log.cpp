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
  SpdLogger(std::shared_ptr<spdlog::logger> l, const LogLimits& limits = {}, LogClock clock = {})
      : l_(std::move(l)),
        maxBytes_(limits.maxMessageBytes),
        repeats_(limits.burst, limits.window),
        clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}
  ~SpdLogger() override {
    std::vector<std::string> left;
    {
      std::lock_guard lk(mu_);
      left = repeats_.drain();
    }
    for (const auto& m : left) write(LogLevel::Info, m);
    l_->flush();
  }
  void log(LogLevel level, std::string_view msg) override {
    std::string capped = capMessage(msg, maxBytes_);
    std::vector<std::string> out;
    {
      std::lock_guard lk(mu_);
      out = repeats_.pass(capped, clock_());
    }
    for (const auto& m : out) write(level, m);
    if (level == LogLevel::Error) l_->flush();
  }

 private:
  void write(LogLevel level, const std::string& m) {
    l_->log(spdlog::level::info, "{}", formatLogLine(level, m));
  }
  std::shared_ptr<spdlog::logger> l_;
  const size_t maxBytes_;
  std::mutex mu_;  // guards repeats_
  RepeatFilter repeats_;
  LogClock clock_;
};

// The log file, appended to and renamed aside by size (brivo.log, then
// brivo.1.log, brivo.2.log... as spdlog's rotating sink names them). Opened
// through a path rather than spdlog's narrow file name, which Windows would
// read in its ANSI code page, and kept from the programs Brivo starts.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(const std::filesystem::path& p, std::uint64_t maxBytes, size_t kept)
      : path_(p), max_(maxBytes), kept_(kept) {
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    open();
  }
  ~RotatingFileSink() override {
    if (out_) std::fclose(out_);
  }
  bool isOpen() const { return out_ != nullptr; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (max_ > 0 && size_ > 0 && size_ + buf.size() > max_) rotate();
    if (!out_) return;
    size_ += std::fwrite(buf.data(), 1, buf.size(), out_);
  }
  void flush_() override {
    if (out_) std::fflush(out_);
  }

 private:
  std::filesystem::path numbered(size_t i) const {
    auto p = path_;
    p.replace_filename(path_.stem().native() +
                       std::filesystem::path("." + std::to_string(i)).native() +
                       path_.extension().native());
    return p;
  }
  void open() {
    out_ = platform::openAppendFile(path_);
    std::error_code ec;
    auto n = out_ ? std::filesystem::file_size(path_, ec) : 0;
    size_ = ec ? 0 : n;
  }
  void rotate() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    std::error_code ec;
    if (kept_ == 0) {
      std::filesystem::remove(path_, ec);
    } else {
      std::filesystem::remove(numbered(kept_), ec);
      for (size_t i = kept_; i > 1; --i) std::filesystem::rename(numbered(i - 1), numbered(i), ec);
      std::filesystem::rename(path_, numbered(1), ec);
    }
    open();
  }
  const std::filesystem::path path_;
  const std::uint64_t max_;
  const size_t kept_;
  std::FILE* out_ = nullptr;
  std::uint64_t size_ = 0;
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

std::string capMessage(std::string_view msg, size_t max) {
  if (msg.size() <= max) return std::string(msg);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} … ({} octets coupés)", msg.substr(0, cut), msg.size() - cut);
}

std::string RepeatFilter::summary(const Kind& k) {
  return fmt::format("{} … (répété {} fois)", k.last, k.held);
}

std::vector<std::string> RepeatFilter::pass(std::string_view msg,
                                            std::chrono::steady_clock::time_point now) {
  // The kind of a line: its text with each run of digits as one '#' (ids,
  // ports, sizes), from its first 160 bytes.
  std::string key;
  for (char c : msg.substr(0, 160)) {
    bool digit = c >= '0' && c <= '9';
    if (!digit)
      key += c;
    else if (key.empty() || key.back() != '#')
      key += '#';
  }
  std::vector<std::string> out;
  if (kinds_.size() >= maxKinds_ && !kinds_.count(key)) {
    auto left = drain();
    out.insert(out.end(), left.begin(), left.end());
  }
  Kind& k = kinds_[key];
  if (k.lines == 0 || now - k.start >= window_) {
    if (k.held > 0) out.push_back(summary(k));
    k = Kind{now, 0, 0, {}};
  }
  if (++k.lines <= burst_) {
    out.emplace_back(msg);
  } else {
    ++k.held;
    k.last = std::string(msg);
  }
  return out;
}

std::vector<std::string> RepeatFilter::drain() {
  std::vector<std::string> out;
  for (auto& [key, k] : kinds_)
    if (k.held > 0) out.push_back(summary(k));
  kinds_.clear();
  return out;
}

LoggerPtr makeProcessLogger(const std::string& path, bool* fileOk, const LogLimits& limits,
                            LogClock clock) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto file = std::make_shared<RotatingFileSink>(platform::pathFromUtf8(path), limits.maxFileBytes,
                                                 limits.keptFiles);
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
  return std::make_shared<SpdLogger>(l, limits, std::move(clock));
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

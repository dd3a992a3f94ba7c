#pragma once
// The process's standard input, read line by line in a way that a stop
// request can interrupt (a plain blocking read could never be joined).
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace brivo::platform {

class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  // The next line without its end (CR LF or LF); nullopt at the end of the
  // input, on a read error, or once `stop` fires. A line longer than 64 KiB
  // is cut to its first 64 KiB.
  virtual std::optional<std::string> readLine(std::stop_token stop) = 0;
};

inline constexpr size_t kMaxConsoleLine = 64 * 1024;

// Bytes read from the console cut into lines (LF or CRLF). At most
// kMaxConsoleLine bytes of a line are kept; the rest of an overlong line is
// dropped up to its end.
class ConsoleLines {
 public:
  void append(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '\n') {
        lines_.push_back(std::move(buf_));
        buf_.clear();
        continue;
      }
      if (buf_.size() < kMaxConsoleLine) buf_ += p[i];
    }
  }
  // At the end of the input: a last line without its end still counts.
  // False when nothing is left.
  bool finish() {
    if (buf_.empty()) return false;
    lines_.push_back(std::move(buf_));
    buf_.clear();
    return true;
  }
  std::optional<std::string> take() {
    if (lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l;
  }

 private:
  std::string buf_;
  std::deque<std::string> lines_;
};

// Standard input of this process.
std::unique_ptr<ConsoleInput> makeConsoleInput();
// Reads from an open file descriptor (tests use a pipe; on Windows a C
// runtime descriptor, from _pipe); the caller keeps it open while reading.
std::unique_ptr<ConsoleInput> makeConsoleInputFromFd(int fd);

}  // namespace brivo::platform

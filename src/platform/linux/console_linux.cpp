// Standard input on Linux: poll with a short timeout so that a stop request
// is seen within a quarter of a second even when nothing is typed.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/console.h"

namespace brivo::platform {
namespace {

class FdConsole : public ConsoleInput {
 public:
  explicit FdConsole(int fd) : fd_(fd) {}

  std::optional<std::string> readLine(std::stop_token stop) override {
    while (true) {
      if (auto line = takeLine()) return line;
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        lines_.push_back(std::move(buf_));  // a last line without its end
        buf_.clear();
        continue;
      }
      if (stop.stop_requested()) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, 250);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) continue;
      char chunk[4096];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        eof_ = true;
        continue;
      }
      append(chunk, size_t(got));
    }
  }

 private:
  // Keeps at most kMaxConsoleLine bytes of an unfinished line; the rest of
  // an overlong line is dropped up to its end.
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
  std::optional<std::string> takeLine() {
    if (lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.erase(lines_.begin());
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l;
  }

  int fd_;
  bool eof_ = false;
  std::string buf_;
  std::vector<std::string> lines_;
};

}  // namespace

std::unique_ptr<ConsoleInput> makeConsoleInput() { return std::make_unique<FdConsole>(0); }
std::unique_ptr<ConsoleInput> makeConsoleInputFromFd(int fd) {
  return std::make_unique<FdConsole>(fd);
}

}  // namespace brivo::platform

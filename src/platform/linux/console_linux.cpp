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
      if (auto line = lines_.take()) return line;
      if (eof_) {
        if (!lines_.finish()) return std::nullopt;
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
      lines_.append(chunk, size_t(got));
    }
  }

 private:
  int fd_;
  bool eof_ = false;
  ConsoleLines lines_;
};

}  // namespace

std::unique_ptr<ConsoleInput> makeConsoleInput() { return std::make_unique<FdConsole>(0); }
std::unique_ptr<ConsoleInput> makeConsoleInputFromFd(int fd) {
  return std::make_unique<FdConsole>(fd);
}

}  // namespace brivo::platform

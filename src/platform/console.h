#pragma once
// The process's standard input, read line by line in a way that a stop
// request can interrupt (a plain blocking read could never be joined).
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

// Standard input of this process.
std::unique_ptr<ConsoleInput> makeConsoleInput();
// Reads from an open file descriptor (tests use a pipe; on Windows a C
// runtime descriptor, from _pipe); the caller keeps it open while reading.
std::unique_ptr<ConsoleInput> makeConsoleInputFromFd(int fd);

}  // namespace brivo::platform

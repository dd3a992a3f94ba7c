#pragma once
// Child processes: started from an argument list (never through a shell),
// with no console window on Windows.
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.h"

namespace brivo::platform {

struct ProcessResult {
  int exitCode = -1;   // -1 when killed by a signal, the timeout or `cancel`
  std::string output;  // standard output and standard error combined
  bool timedOut = false;
  bool cancelled = false;
};

struct ProcessOptions {
  std::chrono::milliseconds timeout{0};  // 0: none
  size_t maxOutput = 4 << 20;            // output kept beyond this is dropped
  std::filesystem::path workDir;         // empty: inherited
  // When it fires the program is killed (seen within a quarter of a second).
  std::stop_token cancel;
};

// Children get standard input (/dev/null), output and error, and no other
// descriptor of Brivo's.
// Runs argv[0] (searched in PATH when it has no slash) and waits for it.
// The error is only for a program that could not be started.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& opt = {});

// Starts a program and does not wait for it.
Status spawnDetached(const std::vector<std::string>& argv);

// Full path of a program found in PATH, or empty.
std::string findInPath(const std::string& name);

}  // namespace brivo::platform

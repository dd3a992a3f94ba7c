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
  // -1 when killed by a signal (Windows: ended by an exception, an exit
  // status of 0x80000000 or more), the timeout or `cancel`.
  int exitCode = -1;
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
  // Runs the program (and whatever it starts) at the system's lowest CPU
  // priority, so that it only takes time nothing else wants: Linux
  // SCHED_IDLE (below nice 19), Windows IDLE_PRIORITY_CLASS.
  bool background = false;
};

// Children get standard input (/dev/null, NUL on Windows), output and error,
// and no other descriptor or handle of Brivo's. What a child starts is
// killed with it (its process group; on Windows its job, which also ends
// whatever is left when runProcess returns or Brivo exits).
// Runs argv[0] (searched in PATH when it has no slash) and waits for it.
// The error is only for a program that could not be started.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& opt = {});

// Starts a program and does not wait for it.
Status spawnDetached(const std::vector<std::string>& argv);

// Descriptors the process was started with beyond the standard three (left
// open by a shell or a launcher) are marked close-on-exec, like every one
// Brivo opens itself. Windows: nothing to do (only handles marked
// inheritable by their maker are passed on, and Brivo marks none).
void keepInheritedFromChildren();

// Full path of a program found in PATH, or empty. Windows: only .exe and
// .com files (PATHEXT order), never a batch file, which would go through cmd.
std::string findInPath(const std::string& name);

// The command line CreateProcess is given for argv on Windows: the Microsoft
// C runtime and CommandLineToArgvW split it back into argv. Error for a NUL
// character, or a double quote in argv[0] (a program name is read without
// escapes).
Result<std::string> windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace brivo::platform

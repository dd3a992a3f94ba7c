#pragma once
// The application shell's pieces that can be tested on their own: data
// directory, command line, console delay command, listen address, message
// boxes and the single-instance hand-over.
#include <atomic>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/status_values.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace brivo::app {

// LOCALAPPDATA/Brivo when set; else (Linux) the XDG data home's Brivo; else
// the temporary directory's Brivo.
std::filesystem::path dataDirFrom(const std::string& localAppData,
                                  const std::filesystem::path& userDataHome,
                                  const std::filesystem::path& tempDir);
std::filesystem::path dataDir();

struct Flags {
  bool genfiller = false;
  int w = 1920;
  int h = 1080;
  int fps = 60;
  std::string parsedemo;
  bool help = false;
  bool console = false;  // Windows: a console window for the log
};
// Options take one leading dash ("-w 1280" or "-w=1280"; "--w" also works).
Result<Flags> parseFlags(const std::vector<std::string>& args);
std::string usageText();

// One console line: a number of seconds, not yet capped.
struct DelayCommand {
  double seconds = 0;
};
enum class ConsoleParse { Empty, Invalid, Ok };
ConsoleParse parseDelayLine(std::string_view line, DelayCommand& out);
// Applies one console line: a valid delay is set and logged, anything else
// is logged as invalid; empty lines change nothing.
void applyConsoleLine(std::string_view line, StatusValues& st, Logger& log);
// Reads lines until the input ends or `stop` fires, applying each.
void readCommands(platform::ConsoleInput& in, std::stop_token stop, StatusValues& st, Logger& log);

// 127.0.0.1 with the port of listenAddr ("1935" when it does not split).
std::string listenAddress(const std::string& listenAddr);
std::string portInUseMessage(const std::string& port, const std::string& detail);

class MessageBoxes {
 public:
  MessageBoxes(platform::Dialogs& d, LoggerPtr log, std::function<void(int)> exit)
      : d_(d), log_(std::move(log)), exit_(std::move(exit)) {}
  void messageBox(const std::string& title, const std::string& text, unsigned flags);
  [[noreturn]] void fatalBox(const std::string& text);
  void infoBoxOnce(const std::string& title, const std::string& text);

 private:
  platform::Dialogs& d_;
  LoggerPtr log_;
  std::function<void(int)> exit_;
  std::atomic<bool> infoBoxShown_{false};
};

// The control window: the panel in a window of its own when the desktop can
// make one (Linux: a web view; Windows: Edge's application window), else in
// the default browser. What was opened is logged; no box is shown. At most
// one window (or fallback) at a time.
class ControlWindow {
 public:
  // `profileDir`: the window's own browser storage.
  ControlWindow(platform::Opener& opener, platform::Desktop* desktop,
                std::filesystem::path profileDir, int port, LoggerPtr log)
      : opener_(opener),
        desktop_(desktop),
        profileDir_(std::move(profileDir)),
        port_(port),
        log_(std::move(log)) {}
  // Returns when the window is closed (at once for the browser, or when a
  // window is already open or opening).
  void open();

 private:
  platform::Opener& opener_;
  platform::Desktop* desktop_;
  std::filesystem::path profileDir_;
  int port_;
  LoggerPtr log_;
  std::atomic<bool> windowOpen_{false};
};

// Asks an instance already answering on host:port to show its window.
// Returns true when one answered (the caller then exits with status 0).
bool handOverToRunningInstance(const std::string& host, int port, Logger& log);

}  // namespace brivo::app

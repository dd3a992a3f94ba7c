#pragma once
// The in-game overlay: Ctrl+Alt+F shows or hides the HUD in a transparent,
// click-through window kept above the game, and types into the game's
// console the commands that reduce its own HUD to the kill feed while the
// overlay shows (and restore it when it hides).
//
// Threads: toggle() and sendConsole() from any thread; the hot-key watcher,
// the window's creation and the typing run on tasks of the group. The
// window is created once and then only hidden and shown; once closed, the
// next toggle creates a new one. A toggle while the window is being created
// does nothing. The command that hides the game's HUD is typed only once the
// window is really on screen.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/log.h"
#include "common/task_group.h"
#include "platform/desktop.h"
#include "platform/game_input.h"

namespace brivo::ingame {

inline constexpr const char* kHideGameHud =
    "cl_draw_only_deathnotices 1; cl_drawhud_force_deathnotices -1";
inline constexpr const char* kShowGameHud =
    "cl_draw_only_deathnotices 0; cl_drawhud_force_deathnotices 0";

struct OverlayDeps {
  platform::Desktop& desktop;
  platform::GameInput& input;
  TaskGroup& tasks;
  LoggerPtr log;
  platform::OverlayOptions window;  // the HUD's address, title, profile folder
  // The console key as the HUD options name it ("grave", "kp7", "sc:29"...).
  std::function<std::string()> consoleKey;
};

// The scan code of a console key name: "sc:" with 1-4 hex digits (1..255) or
// a known name; 41 (the key left of 1) otherwise.
int consoleScanCode(const std::string& name);

class InGameOverlay {
 public:
  enum class Toggle { Hidden, Shown, Creating, Busy };

  explicit InGameOverlay(OverlayDeps deps);
  // Starts the hot-key watcher (every 60 ms); only the first call counts.
  void startHotkey();
  // Hides a shown window, shows a hidden one, creates a missing one (on a
  // task); Busy while a creation runs. The console command follows once the
  // hot keys are released (see the header's note).
  Toggle toggle();
  // Types `command` into the game's console; false (and nothing typed) when
  // the game does not have the focus.
  bool sendConsole(const std::string& command);
  bool visible() const;

 private:
  void watch();
  void create(std::stop_token stop);
  // Waits until Ctrl, Alt and F are all up, then 80 ms, then types.
  void typeAfterRelease(std::stop_token stop, const char* command);
  bool tap(int scan);

  OverlayDeps d_;
  std::atomic<bool> hotkeyStarted_{false};
  bool comboWasDown_ = false;  // the watcher's task only
  bool watching_ = false;      // the game had the focus at the last look (same)
  mutable std::mutex mu_;      // guards window_, creating_
  std::shared_ptr<platform::OverlayWindow> window_;
  bool creating_ = false;
};

}  // namespace brivo::ingame

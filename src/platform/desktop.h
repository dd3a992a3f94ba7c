#pragma once
// The desktop side of Brivo: the interface loop that owns the main thread,
// the tray icon with its menu, the control window (a web view showing the
// panel) and the in-game overlay window (a transparent, click-through web
// view kept above the game).
//
// Linux: GTK 3, AppIndicator for the tray, WebKitGTK 4.1 for the web views.
// Windows: Shell_NotifyIcon and a message loop; the control window is an
// application window of Microsoft Edge (found through the registry's App
// Paths, with a profile of Brivo's own). No web view is built in (WebView2's
// headers are not in our package sources), so overlay creation fails and
// the caller falls back.
//
// Threads: run() on the main thread, once; quit() from any thread.
// runWindow() and createOverlay() are called from tasks, never from the
// loop's thread: they hand the work to the loop and wait for it. Menu clicks
// are delivered on the loop's thread and must return quickly.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/result.h"

namespace brivo::platform {

// One entry of the tray menu; an empty label is a separator.
struct TrayItem {
  std::string label;
  std::string tooltip;
  std::function<void()> onClick;  // on the loop's thread
};

struct TrayMenu {
  std::string_view icon;  // PNG bytes (empty: the system's default)
  std::string tooltip;
  std::vector<TrayItem> items;
};

struct WindowOptions {
  std::string url;
  std::string title;
  int width = 760;
  int height = 880;
  std::string_view icon;             // PNG bytes, written once to a folder private to the user
  std::filesystem::path profileDir;  // the window's own browser storage (Windows: Edge's)
  std::function<void()> onOpen;      // once the window is on screen (loop thread on Linux)
};

struct OverlayOptions {
  std::string url;
  std::string title;
  std::filesystem::path profileDir;  // the web view's own storage
};

// The in-game overlay once created. show() and hide() hand the change to the
// loop and return once it is done; show() succeeds only when the window is
// really on screen.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  virtual Status show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // False once the window has been closed (by the system or the user).
  virtual bool alive() const = 0;
  // The native window id (X11 window, HWND), for logs and tests.
  virtual std::uint64_t nativeId() const = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows the tray icon and runs the interface loop on the calling thread
  // until quit(); `onReady` runs on the loop once it turns. An error when no
  // desktop can be reached (no display): the caller runs without one.
  virtual Status run(const TrayMenu& menu, std::function<void()> onReady) = 0;
  // Ends run(); the first call counts. Any thread, also before run().
  virtual void quit() = 0;
  // True while run()'s loop turns.
  virtual bool running() const = 0;
  // Shows `url` in a native window until the user closes it; an error when
  // no window could be made (no loop, no web view).
  virtual Status runWindow(const WindowOptions& opts) = 0;
  // Creates the overlay over the whole primary screen, shown, above every
  // window and letting every click through; an error when it cannot be made.
  virtual Result<std::shared_ptr<OverlayWindow>> createOverlay(const OverlayOptions& opts) = 0;
};

// The system's implementation.
std::unique_ptr<Desktop> makeDesktop(LoggerPtr log);

// A fresh folder only the user can read (created exclusively under the
// system's temporary directory) holding `name` with `bytes`, created
// exclusively too. The caller removes the folder when done.
Result<std::filesystem::path> writePrivateFile(const std::string& name, std::string_view bytes);

}  // namespace brivo::platform

#include "ingame/overlay.h"

#include <fmt/format.h>

#include <thread>

#include "hud/console_key.h"

namespace brivo::ingame {

using namespace std::chrono_literals;

namespace {

constexpr auto kWatchEvery = 60ms;
// While the game does not have the focus, the keys are looked at twice a
// second (a held combination is still seen; an idle Brivo stays asleep).
constexpr std::chrono::milliseconds kUnfocusedWatchEvery = 500ms;
constexpr auto kReleasePoll = 30ms;
constexpr auto kAfterRelease = 80ms;
constexpr auto kTapHold = 18ms;
constexpr auto kCharHold = 10ms;

// Sleeps `d`; false when the stop came first.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        10ms, end - std::chrono::steady_clock::now()));
  }
  return !stop.stop_requested();
}

// The code points of UTF-8 text (a broken sequence gives U+FFFD).
std::u32string codePoints(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + size_t(n) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += size_t(n);
  }
  return out;
}

}  // namespace

int consoleScanCode(const std::string& name) {
  auto scan = hud::consoleKeyScan(name);
  return scan && (*scan & 0xFFFF) != 0 ? int(*scan & 0xFFFF) : 41;
}

InGameOverlay::InGameOverlay(OverlayDeps deps) : d_(std::move(deps)) {
  if (!d_.log) d_.log = makeNullLogger();
}

void InGameOverlay::startHotkey() {
  if (hotkeyStarted_.exchange(true)) return;
  d_.tasks.every([this] { return watching_ ? kWatchEvery : kUnfocusedWatchEvery; },
                 [this] { watch(); });
}

void InGameOverlay::watch() {
  platform::GameInput& in = d_.input;
  watching_ = in.gameFocused();
  bool down = in.keyDown(platform::Key::Ctrl) && in.keyDown(platform::Key::Alt) &&
              in.keyDown(platform::Key::F);
  bool pressed = down && !comboWasDown_;
  comboWasDown_ = down;
  if (pressed) toggle();
}

bool InGameOverlay::visible() const {
  std::lock_guard lk(mu_);
  return window_ && window_->alive() && window_->visible();
}

InGameOverlay::Toggle InGameOverlay::toggle() {
  std::shared_ptr<platform::OverlayWindow> w;
  {
    std::lock_guard lk(mu_);
    if (creating_) return Toggle::Busy;
    if (window_ && !window_->alive()) window_.reset();
    w = window_;
    if (!w) creating_ = true;
  }
  if (!w) {
    if (!d_.tasks.spawn([this](std::stop_token stop) { create(stop); })) {
      std::lock_guard lk(mu_);
      creating_ = false;
      return Toggle::Busy;
    }
    return Toggle::Creating;
  }
  if (w->visible()) {
    w->hide();
    d_.tasks.spawn([this](std::stop_token stop) { typeAfterRelease(stop, kShowGameHud); });
    return Toggle::Hidden;
  }
  if (auto st = w->show(); !st) {
    d_.log->warn("Overlay HUD in-game : affichage impossible : {}", st.error().message());
    return Toggle::Busy;
  }
  d_.tasks.spawn([this](std::stop_token stop) { typeAfterRelease(stop, kHideGameHud); });
  return Toggle::Shown;
}

void InGameOverlay::create(std::stop_token stop) {
  auto made = d_.desktop.createOverlay(d_.window);
  {
    std::lock_guard lk(mu_);
    creating_ = false;
    if (made) window_ = *made;
  }
  if (!made) {
    d_.log->warn("Overlay HUD in-game : WebView2 indisponible.");
    d_.log->info("Overlay HUD in-game : {}", made.error().message());
    return;
  }
  d_.log->info("Overlay HUD in-game ouvert (Ctrl+Alt+F pour masquer/afficher).");
  typeAfterRelease(stop, kHideGameHud);
}

void InGameOverlay::typeAfterRelease(std::stop_token stop, const char* command) {
  platform::GameInput& in = d_.input;
  while (in.keyDown(platform::Key::Ctrl) || in.keyDown(platform::Key::Alt) ||
         in.keyDown(platform::Key::F))
    if (!pause(stop, kReleasePoll)) return;
  if (!pause(stop, kAfterRelease)) return;
  sendConsole(command);
}

bool InGameOverlay::tap(int scan) {
  bool ok = d_.input.tapScanCode(scan, kTapHold);
  std::this_thread::sleep_for(kTapHold);
  return ok;
}

bool InGameOverlay::sendConsole(const std::string& command) {
  if (!d_.input.gameFocused()) {
    d_.log->info(
        "cs2SendConsole({}) : ignoré, CS2 n'est PAS au premier plan (l'overlay a peut-être "
        "le focus).",
        quote(command));
    return false;
  }
  d_.log->info("cs2SendConsole({}) : CS2 au premier plan, envoi dans la console...",
               quote(command));
  tap(consoleScanCode(d_.consoleKey ? d_.consoleKey() : std::string()));
  std::this_thread::sleep_for(90ms);
  tap(14);  // Backspace twice: what the console key may have typed
  tap(14);
  std::this_thread::sleep_for(20ms);
  for (char32_t c : codePoints(command)) {
    d_.input.typeChar(c, kCharHold);
    std::this_thread::sleep_for(kCharHold);
  }
  std::this_thread::sleep_for(40ms);
  tap(28);  // Enter
  std::this_thread::sleep_for(40ms);
  tap(1);  // Escape closes the console
  return true;
}

}  // namespace brivo::ingame

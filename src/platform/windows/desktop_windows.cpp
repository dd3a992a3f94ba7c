// The desktop under Windows: a hidden message window on the main thread
// owns the notification-area icon (Shell_NotifyIcon) and its menu. The
// control window is Edge's application window (edge_window.cpp). No web view
// is built in: WebView2's headers are not in our package sources, so the
// overlay reports that it cannot be made and its caller falls back.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <mutex>

#include "platform/desktop.h"
#include "platform/fileio.h"
#include "platform/platform.h"
#include "platform/windows/edge_window.h"
#include "platform/windows/wide.h"

namespace brivo::platform {
namespace fs = std::filesystem;

Result<fs::path> writePrivateFile(const std::string& name, std::string_view bytes) {
  // The user's own temporary folder (private to the user by its rights),
  // a fresh folder in it that did not exist before.
  fs::path dir;
  for (int attempt = 0; attempt < 16 && dir.empty(); ++attempt) {
    LARGE_INTEGER t{};
    QueryPerformanceCounter(&t);
    fs::path d = tempDir() / ("brivo-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(t.QuadPart));
    if (CreateDirectoryW(d.wstring().c_str(), nullptr)) dir = d;
  }
  if (dir.empty()) return Error("dossier privé : " + systemErrorText(GetLastError()));
  fs::path file = dir / name;
  HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  bool ok = h != INVALID_HANDLE_VALUE;
  DWORD err = ok ? 0 : GetLastError();
  if (ok) {
    DWORD n = 0;
    ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr) && n == bytes.size();
    if (!ok) err = GetLastError();
    CloseHandle(h);
  }
  if (!ok) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return Error("écriture de " + file.string() + " : " + systemErrorText(err));
  }
  return file;
}

namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kReadyMessage = WM_APP + 3;
constexpr UINT kFirstItem = 1000;

class WindowsDesktop : public Desktop {
 public:
  explicit WindowsDesktop(LoggerPtr log)
      : log_(std::move(log)), quitEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WindowsDesktop() override {
    if (quitEvent_) CloseHandle(quitEvent_);
  }

  Status run(const TrayMenu& menu, std::function<void()> onReady) override {
    menu_ = menu;
    onReady_ = std::move(onReady);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsDesktop::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"BrivoTray";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"Brivo", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, this);
    if (!w) return Error("fenêtre de messages : " + systemErrorText(GetLastError()));
    {
      std::lock_guard lk(mu_);
      hwnd_ = w;
      running_ = true;
    }
    addIcon(w);
    PostMessageW(w, kReadyMessage, 0, 0);
    if (quitRequested_.load()) PostMessageW(w, kQuitMessage, 0, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    {
      std::lock_guard lk(mu_);
      running_ = false;
      hwnd_ = nullptr;
    }
    DestroyWindow(w);
    if (icon_) DestroyIcon(icon_);
    icon_ = nullptr;
    return okStatus();
  }

  void quit() override {
    if (quitRequested_.exchange(true)) return;
    // Edge windows still open end with the program.
    if (quitEvent_) SetEvent(quitEvent_);
    std::lock_guard lk(mu_);
    if (hwnd_) PostMessageW(hwnd_, kQuitMessage, 0, 0);
  }

  bool running() const override {
    std::lock_guard lk(mu_);
    return running_;
  }

  Status runWindow(const WindowOptions& opts) override {
    if (quitRequested_.load()) return Error("arrêt en cours");
    fs::path edge = edgeFromAppPaths();
    if (edge.empty()) return Error("Microsoft Edge introuvable (App Paths de msedge.exe)");
    if (int n = endEdgeLeftOn(edge, opts.profileDir); n > 0)
      log_->info(
          "Fenêtre de contrôle : Edge resté ouvert sur le profil de Brivo fermé ({} processus)", n);
    log_->info("Fenêtre de contrôle : {} en fenêtre d'application Edge ({}, profil {})", opts.url,
               pathText(edge), pathText(opts.profileDir));
    return runEdgeAppWindow(edge, opts, quitEvent_);
  }

  Result<std::shared_ptr<OverlayWindow>> createOverlay(const OverlayOptions&) override {
    return Error("composant WebView2 absent de cette version");
  }

 private:
  void addIcon(HWND w) {
    // The icon from its PNG bytes (Windows reads PNG icon resources).
    if (!menu_.icon.empty())
      icon_ = CreateIconFromResourceEx(
          reinterpret_cast<PBYTE>(const_cast<char*>(menu_.icon.data())), DWORD(menu_.icon.size()),
          TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = 1;
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = icon_ ? icon_ : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    std::wstring tip = toWide(menu_.tooltip);
    lstrcpynW(nid.szTip, tip.c_str(), int(std::size(nid.szTip)));
    if (!Shell_NotifyIconW(NIM_ADD, &nid))
      log_->warn("Icône de notification impossible à ajouter.");
  }

  void showMenu(HWND w) {
    HMENU m = CreatePopupMenu();
    for (size_t i = 0; i < menu_.items.size(); ++i) {
      const TrayItem& it = menu_.items[i];
      if (it.label.empty())
        AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
      else
        AppendMenuW(m, MF_STRING, kFirstItem + i, toWide(it.label).c_str());
    }
    POINT p;
    GetCursorPos(&p);
    SetForegroundWindow(w);
    UINT cmd = UINT(
        TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, p.x, p.y, 0, w, nullptr));
    DestroyMenu(m);
    if (cmd >= kFirstItem && cmd - kFirstItem < menu_.items.size() &&
        menu_.items[cmd - kFirstItem].onClick)
      menu_.items[cmd - kFirstItem].onClick();
  }

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* d = reinterpret_cast<WindowsDesktop*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (!d) return DefWindowProcW(w, msg, wp, lp);
    switch (msg) {
      case kReadyMessage:
        if (d->onReady_) d->onReady_();
        return 0;
      case kQuitMessage:
        PostQuitMessage(0);
        return 0;
      case kTrayMessage:
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP) d->showMenu(w);
        return 0;
      default:
        return DefWindowProcW(w, msg, wp, lp);
    }
  }

  LoggerPtr log_;
  mutable std::mutex mu_;  // guards hwnd_, running_
  HWND hwnd_ = nullptr;
  bool running_ = false;
  std::atomic<bool> quitRequested_{false};
  HANDLE quitEvent_;  // set by quit(): Edge windows still open are ended
  // Loop thread only.
  TrayMenu menu_;
  std::function<void()> onReady_;
  HICON icon_ = nullptr;
};

}  // namespace

std::unique_ptr<Desktop> makeDesktop(LoggerPtr log) {
  return std::make_unique<WindowsDesktop>(log ? std::move(log) : makeNullLogger());
}

}  // namespace brivo::platform

// Windows implementations of the platform interfaces.
#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "common/strings.h"
#include "platform/fileio.h"
#include "platform/platform.h"
#include "platform/secrets_dpapi.h"
#include "platform/windows/wide.h"

namespace brivo::platform {
namespace fs = std::filesystem;
namespace {

// The shell may hand the request to COM objects: the calling thread gets an
// apartment for the call when it has none.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

Status shellOpen(const std::wstring& target, const char* what) {
  ComScope com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return errorf("ouverture {} : {}", what, lastErrorText());
  return {};
}

class WindowsDialogs : public Dialogs {
 public:
  explicit WindowsDialogs(LoggerPtr log) : log_(std::move(log)) {}
  void messageBox(const std::string& title, const std::string& text, unsigned flags) override {
    UINT type = MB_OK | (flags & (MB_ICONMASK | MB_SETFOREGROUND | MB_TOPMOST));
    if (MessageBoxW(nullptr, toWide(text).c_str(), toWide(title).c_str(), type) != 0) return;
    // No desktop to show it on: the text reaches the log at least.
    bool error = (flags & 0xF0) == kIconError;
    log_->log(error ? LogLevel::Error : LogLevel::Info, title + " — " + text);
  }

 private:
  LoggerPtr log_;
};

// Only web addresses go to the shell: anything else could name a program or
// a document to run.
bool isWebUrl(const std::string& url) {
  std::string lower = toLower(url.substr(0, 8));
  size_t rest = startsWith(lower, "https://") ? 8 : startsWith(lower, "http://") ? 7 : 0;
  if (rest == 0 || url.size() == rest) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

class WindowsOpener : public Opener {
 public:
  Status openUrl(const std::string& url) override {
    // The address is not quoted in the error: it may carry a sign-in state.
    if (!isWebUrl(url)) return Error("ouverture de l'adresse refusée : ni http ni https");
    return shellOpen(toWide(url), "du navigateur");
  }
  Status openFolder(const fs::path& dir) override {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec || !fs::is_directory(abs, ec))
      return errorf("ouverture de {} : dossier introuvable", pathText(dir));
    return shellOpen(abs.native(), "du dossier");
  }
};

}  // namespace

Platform makePlatform(LoggerPtr log) {
  Platform p;
  p.dialogs = std::make_unique<WindowsDialogs>(log);
  p.opener = std::make_unique<WindowsOpener>();
  p.secrets = std::make_unique<DpapiCipher>();
  p.desktop = makeDesktop(log);
  return p;
}

fs::path userDataHome() {
  if (auto v = environmentVariable(L"LOCALAPPDATA"); !v.empty()) return fs::path(v);
  wchar_t* known = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known)))
    out = fs::path(known);
  CoTaskMemFree(known);
  return out;
}

fs::path tempDir() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  if (!ec) return t;
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n > 0 && n < MAX_PATH + 2) return fs::path(std::wstring(buf, n));
  return fs::path(L"C:\\Windows\\Temp");
}

fs::path programDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return fs::path(buf.substr(0, n)).parent_path();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace brivo::platform

// Linux implementations of the platform interfaces.
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/secrets_file.h"

namespace brivo::platform {
namespace fs = std::filesystem;
namespace {

bool hasDisplay() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

// Message boxes through a desktop dialog tool when a display exists;
// otherwise the text only reaches the log.
class LinuxDialogs : public Dialogs {
 public:
  explicit LinuxDialogs(LoggerPtr log) : log_(std::move(log)) {}
  void messageBox(const std::string& title, const std::string& text, unsigned flags) override {
    bool error = (flags & 0xF0) == kIconError;
    if (hasDisplay()) {
      if (auto z = findInPath("zenity"); !z.empty()) {
        auto r = runProcess(
            {z, error ? "--error" : "--info", "--no-markup", "--title=" + title, "--text=" + text});
        if (r && r->exitCode >= 0) return;
      }
      if (auto x = findInPath("xmessage"); !x.empty()) {
        auto r = runProcess({x, "-center", "-title", title, title + "\n\n" + text});
        if (r && r->exitCode >= 0) return;
      }
    }
    log_->log(error ? LogLevel::Error : LogLevel::Info, title + " — " + text);
  }

 private:
  LoggerPtr log_;
};

// xdg-open hands the address to the desktop's browser or file manager.
// Without a display it would fall back to a text browser on our terminal.
class LinuxOpener : public Opener {
 public:
  Status openUrl(const std::string& url) override { return open(url); }
  Status openFolder(const fs::path& dir) override { return open(dir.string()); }

 private:
  static Status open(const std::string& target) {
    if (!hasDisplay()) return Error("aucun affichage graphique");
    return spawnDetached({"xdg-open", target});
  }
};

}  // namespace

Platform makePlatform(LoggerPtr log) {
  Platform p;
  p.dialogs = std::make_unique<LinuxDialogs>(log);
  p.opener = std::make_unique<LinuxOpener>();
  p.secrets = std::make_unique<KeyFileCipher>(defaultKeyFile(), log);
  p.desktop = makeDesktop(log);
  return p;
}

fs::path userDataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share";
  return {};
}

fs::path tempDir() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

fs::path programDir() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

}  // namespace brivo::platform

#pragma once
// Operating-system facilities behind small interfaces. Core code includes no
// OS header; it receives these from main. Linux implementations live in
// linux/, the Windows ones in windows/.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/desktop.h"

namespace brivo::platform {

// Message box flags, with the Windows values.
inline constexpr unsigned kIconError = 0x10;
inline constexpr unsigned kIconInfo = 0x40;
inline constexpr unsigned kForeground = 0x10000;
inline constexpr unsigned kTopmost = 0x40000;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Modal box; returns when it is closed (at once when none can be shown).
  virtual void messageBox(const std::string& title, const std::string& text, unsigned flags) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status openUrl(const std::string& url) = 0;               // default browser
  virtual Status openFolder(const std::filesystem::path& dir) = 0;  // file manager
};

struct Platform {
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<SecretCipher> secrets;
  std::unique_ptr<Desktop> desktop;  // tray, windows, overlay; may be null (tests)
};

// The implementation for the system Brivo was built for.
Platform makePlatform(LoggerPtr log);

// Folder for per-user application data when LOCALAPPDATA is not set
// (Linux: $XDG_DATA_HOME or ~/.local/share); empty when unknown.
std::filesystem::path userDataHome();
// System temporary directory.
std::filesystem::path tempDir();
// Folder of the running program (where the installer put what ships with
// it); empty when unknown.
std::filesystem::path programDir();

}  // namespace brivo::platform

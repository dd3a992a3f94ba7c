#pragma once
// What the self-update needs from the system: a folder only the user can
// enter, a file created there exclusively, and the start of the per-user
// installer as the user (no elevation: it installs into the user's own
// programs folder).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brivo::platform {

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Starts `program` as the user, with `parameters` (none when empty), as a
  // process of its own that outlives Brivo; returns once it has started.
  virtual Status startInstaller(const std::filesystem::path& program,
                                const std::string& parameters) = 0;
};

// The system's launcher; null where Brivo is not installed by an installer
// (Linux: the package manager or the user replaces the program).
std::unique_ptr<InstallerLauncher> makeInstallerLauncher();

// Creates `dir` (and its parents) if needed and makes sure only the user
// can enter it (Linux: a real folder, not a link, owned by the user, mode
// 0700; Windows: the folder inherits the access rules of the per-user data
// folder it lives in).
Status makePrivateFolder(const std::filesystem::path& dir);

// Creates `path`, which must not exist yet (never follows or reuses an
// existing file or link), and writes `data` into it. On failure nothing is
// left at `path` by this call.
Status writeNewFile(const std::filesystem::path& path, std::string_view data);

}  // namespace brivo::platform

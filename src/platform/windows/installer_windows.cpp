// Installer start through CreateProcessW (as the user), exclusive files
// through CreateFileW(CREATE_NEW).
#include <windows.h>

#include "platform/fileio.h"
#include "platform/installer.h"
#include "platform/windows/wide.h"

namespace brivo::platform {

namespace {

class UserLauncher : public InstallerLauncher {
 public:
  Status startInstaller(const std::filesystem::path& program,
                        const std::string& parameters) override {
    // A process of its own: no handle of Brivo's, no job of Brivo's (the
    // installer outlives Brivo, which it waits for).
    std::wstring cmd = L"\"" + program.wstring() + L"\"";
    if (!parameters.empty()) cmd += L" " + toWide(parameters);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si,
                        &pi) &&
        !CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
      return errorf("lancement de l'installeur impossible : {}", lastErrorText());
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }
};

}  // namespace

std::unique_ptr<InstallerLauncher> makeInstallerLauncher() {
  return std::make_unique<UserLauncher>();
}

Status makePrivateFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return errorf("création du dossier {} : {}", pathText(dir),
                  ec ? ec.message() : std::string("pas un dossier"));
  return {};
}

Status writeNewFile(const std::filesystem::path& path, std::string_view data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return errorf("création de {} : {}", pathText(path), lastErrorText());
  size_t done = 0;
  std::string err;
  while (done < data.size() && err.empty()) {
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(data.size() - done, 1u << 24));
    if (!WriteFile(h, data.data() + done, want, &n, nullptr) || n == 0) err = lastErrorText();
    done += n;
  }
  if (err.empty() && !FlushFileBuffers(h)) err = lastErrorText();
  CloseHandle(h);
  if (!err.empty()) {
    DeleteFileW(path.c_str());
    return errorf("écriture de {} : {}", pathText(path), err);
  }
  return {};
}

}  // namespace brivo::platform

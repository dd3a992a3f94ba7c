// Installer start through ShellExecuteW, exclusive files through
// CreateFileW(CREATE_NEW).
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "platform/fileio.h"
#include "platform/installer.h"
#include "platform/windows/wide.h"

namespace brivo::platform {

namespace {

class ShellLauncher : public InstallerLauncher {
 public:
  Status runElevated(const std::filesystem::path& program, const std::string& parameters) override {
    std::wstring params = toWide(parameters);
    auto code = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"runas", program.c_str(),
                                                        params.empty() ? nullptr : params.c_str(),
                                                        nullptr, SW_SHOWNORMAL));
    if (code <= 32) return errorf("lancement de l'installeur impossible (code {})", code);
    return {};
  }
};

}  // namespace

std::unique_ptr<InstallerLauncher> makeInstallerLauncher() {
  return std::make_unique<ShellLauncher>();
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

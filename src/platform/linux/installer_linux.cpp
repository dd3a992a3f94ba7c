// Private folders and exclusive files on POSIX; no installer to start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fileio.h"
#include "platform/installer.h"

namespace brivo::platform {

std::unique_ptr<InstallerLauncher> makeInstallerLauncher() { return nullptr; }

Status makePrivateFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errorf("création du dossier {} : {}", pathText(dir), std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return errorf("dossier {} : {}", pathText(dir), std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return errorf("dossier {} : pas un dossier de l'utilisateur", pathText(dir));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return errorf("dossier {} : {}", pathText(dir), std::strerror(errno));
  return {};
}

Status writeNewFile(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("création de {} : {}", pathText(path), std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return errorf("écriture de {} : {}", pathText(path), std::strerror(err));
    }
    done += size_t(n);
  }
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return errorf("écriture de {} : {}", pathText(path), std::strerror(err));
  }
  return {};
}

}  // namespace brivo::platform

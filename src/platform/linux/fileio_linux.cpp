// File primitives on POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileio.h"

namespace brivo::platform {
namespace fs = std::filesystem;

std::FILE* openAppendFile(const fs::path& p) { return std::fopen(p.c_str(), "abe"); }

Status writeFileDurably(const fs::path& path, std::string_view data, unsigned mode,
                        const fs::path& shown) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errorf("open {} : {}", pathText(shown), std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return errorf("write {} : {}", pathText(shown), std::strerror(e));
    }
    off += size_t(n);
  }
  // The mode given to open() went through the umask.
  ::fchmod(fd, mode);
  int e = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(path.c_str());
    return errorf("write {} : {}", pathText(shown), std::strerror(e));
  }
  return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return errorf("rename {} : {}", pathText(to), std::strerror(errno));
  return {};
}

void syncFolder(const fs::path& dir) {
  int fd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status setFileMode(const fs::path& p, unsigned mode) {
  if (::chmod(p.c_str(), mode) != 0)
    return errorf("chmod {} : {}", pathText(p), std::strerror(errno));
  return {};
}

LocalTime localTime(std::time_t t) {
  LocalTime lt;
  localtime_r(&t, &lt.tm);
  lt.utcOffset = lt.tm.tm_gmtoff;
  return lt;
}

}  // namespace brivo::platform

#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace brivo {
namespace fs = std::filesystem;

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return errorf("open {} : {}", p.string(), std::strerror(errno));
  std::string s((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return errorf("lecture de {} impossible", p.string());
  return s;
}

Status writeFileAtomic(const fs::path& p, std::string_view data, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path dir = p.parent_path();
  fs::path tmp = (dir.empty() ? fs::path(".") : dir) /
                 fmt::format(".{}.tmp-{:08x}", p.filename().string(), uint32_t(rng()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errorf("open {} : {}", p.string(), std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errorf("write {} : {}", p.string(), std::strerror(e));
    }
    off += size_t(n);
  }
  ::fchmod(fd, mode);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errorf("write {} : {}", p.string(), std::strerror(e));
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errorf("rename {} : {}", p.string(), std::strerror(e));
  }
  // The rename itself reaches the disk only with its folder.
  int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool isAtomicWriteLeftover(const std::string& name) {
  // ".<name>.tmp-" followed by 8 hexadecimal digits, as writeFileAtomic names them.
  auto at = name.rfind(".tmp-");
  if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2) return false;
  std::string_view hex(name.data() + at + 5, name.size() - at - 5);
  return hex.size() == 8 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

size_t removeAtomicWriteLeftovers(const fs::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe) || !isAtomicWriteLeftover(it->path().filename().string()))
      continue;
    if (fs::remove(it->path(), fe)) ++removed;
  }
  return removed;
}

Status makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return errorf("mkdir {} : {}", p.string(), ec.message());
  ::chmod(p.c_str(), 0755);
  return {};
}

Result<nlohmann::json> readJsonFile(const fs::path& p) {
  auto s = readFile(p);
  if (!s) return s.error();
  auto j = nlohmann::json::parse(*s, nullptr, false);
  if (j.is_discarded()) return errorf("{} : JSON invalide", p.string());
  if (!j.is_object()) return errorf("{} : un objet JSON est attendu", p.string());
  return j;
}

Status writeJsonFile(const fs::path& p, const nlohmann::json& j) {
  return writeFileAtomic(p, j.dump(2) + "\n", 0644);
}

}  // namespace brivo

#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "platform/fileio.h"

namespace brivo {
namespace fs = std::filesystem;

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Result<std::string> readFile(const fs::path& p) {
  // A folder opens as a stream on Linux and its first read throws from
  // inside the library: it is refused before, like anything else that is
  // not a regular file (a pipe would block).
  std::error_code ec;
  if (auto st = fs::status(p, ec); !ec && !fs::is_regular_file(st))
    return errorf("lecture de {} impossible : {}", p.string(),
                  fs::is_directory(st) ? "c'est un dossier" : "ce n'est pas un fichier");
  try {
    std::ifstream in(p, std::ios::binary);
    if (!in) return errorf("open {} : {}", p.string(), std::strerror(errno));
    std::string s;
    std::vector<char> buf(64 * 1024);
    // istream::read turns a failing read into badbit instead of throwing.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      s.append(buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) return errorf("lecture de {} impossible", p.string());
    return s;
  } catch (const std::exception& e) {
    return errorf("lecture de {} impossible : {}", p.string(), e.what());
  }
}

fs::path tempPathFor(const fs::path& dest) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path dir = dest.parent_path();
  // Built from path parts, never through a narrow string (UTF-16 on Windows).
  fs::path name(".");
  name += dest.filename();
  name += fmt::format(".tmp-{:08x}", uint32_t(rng()));
  return (dir.empty() ? fs::path(".") : dir) / name;
}

Status writeFileAtomic(const fs::path& p, std::string_view data, unsigned mode) {
  const fs::path dir = p.parent_path();
  const fs::path tmp = tempPathFor(p);
  if (auto s = platform::writeFileDurably(tmp, data, mode, p); !s) return s;
  if (auto s = platform::replaceFile(tmp, p); !s) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return s;
  }
  // The rename itself reaches the disk only with its folder.
  platform::syncFolder(dir);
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
  // Uploads and pictures are written in the data folder's own folders
  // (hud/logos, hud/players, highlights…), a few levels down at most. Links
  // are never followed, so nothing outside the folder is touched.
  constexpr int kMaxDepth = 4;
  size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    const auto st = it->symlink_status(fe);
    if (fe) continue;
    if (fs::is_directory(st)) {
      if (it.depth() + 1 >= kMaxDepth) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st) || !isAtomicWriteLeftover(it->path().filename().string()))
      continue;
    if (fs::remove(it->path(), fe)) ++removed;
  }
  return removed;
}

Status makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return errorf("mkdir {} : {}", platform::pathText(p), ec.message());
  (void)platform::setFileMode(p, 0755);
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

#include "demostats/folders.h"

#include <algorithm>
#include <set>

#include "common/files.h"
#include "common/strings.h"
#include "hud/vdf.h"

namespace fs = std::filesystem;

namespace brivo::demostats {

std::string shortMapName(std::string_view name) {
  name = trimSpace(name);
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

namespace {

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path gameDirIn(const fs::path& library) {
  return library / "steamapps" / "common" / "Counter-Strike Global Offensive" / "game" / "csgo";
}

}  // namespace

std::vector<fs::path> demoDirs(const std::vector<fs::path>& steamRoots,
                               const std::vector<fs::path>& cfgFallbacks) {
  std::vector<fs::path> withApp, others, fallbacks;
  std::set<fs::path> seen;
  auto add = [&](std::vector<fs::path>& list, const fs::path& gameDir) {
    fs::path norm = gameDir.lexically_normal();
    if (seen.insert(norm).second) list.push_back(norm);
  };
  for (const auto& root : steamRoots) {
    if (!isDir(root)) continue;
    if (auto text = readFile(root / "steamapps" / "libraryfolders.vdf"); text)
      if (auto libs = hud::parseLibraryFolders(*text, "730"); libs)
        for (const auto& l : *libs) add(l.hasApp ? withApp : others, gameDirIn(fs::path(l.path)));
    add(others, gameDirIn(root));
  }
  for (const auto& cfg : cfgFallbacks) add(fallbacks, cfg.parent_path());
  std::vector<fs::path> out;
  for (const auto* list : {&withApp, &fallbacks, &others})
    for (const auto& d : *list) {
      if (!isDir(d)) continue;
      out.push_back(d);
      if (isDir(d / "replays")) out.push_back(d / "replays");
    }
  return out;
}

std::vector<DemoFile> listDemos(const std::vector<fs::path>& dirs) {
  std::vector<DemoFile> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (!it->is_regular_file(fe) || fe) continue;
      if (toLower(it->path().extension().string()) != ".dem") continue;
      auto t = fs::last_write_time(it->path(), fe);
      if (fe) continue;
      out.push_back({it->path(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                     std::chrono::file_clock::to_sys(t))});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DemoFile& a, const DemoFile& b) { return a.modified > b.modified; });
  return out;
}

}  // namespace brivo::demostats

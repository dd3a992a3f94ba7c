#include "hud/extract.h"

#include "common/assets.h"
#include "common/files.h"

namespace brivo::hud {
namespace fs = std::filesystem;

std::vector<EmbeddedFile> embeddedHudFiles() {
  std::vector<EmbeddedFile> out;
  // The pages, their script, style sheet and artwork live under assets/hud.
  const std::string prefix = "hud/";
  for (const auto& name : assetNames(prefix))
    if (auto data = asset(name)) out.emplace_back(name.substr(prefix.size()), *data);
  // The web font every page names first, served as /fonts/ like the HUD's own.
  for (const auto& name : assetNames("fonts/"))
    if (auto data = asset(name)) out.emplace_back(name, *data);
  return out;
}

size_t hudExtractAssets(const fs::path& hudDir, const std::vector<EmbeddedFile>& files) {
  size_t written = 0;
  for (const auto& [rel, data] : files) {
    fs::path r = fs::path(rel).lexically_normal();
    if (r.empty() || r.is_absolute() || *r.begin() == "..") continue;
    std::string top = r.begin()->string();
    fs::path dest = hudDir / r;
    bool userMedia = top == "logos" || top == "players" || top == "branding" || top == "mapshots";
    std::error_code ec;
    if (userMedia && fs::exists(dest, ec)) continue;
    if (!makeDirs(dest.parent_path())) continue;
    if (writeFileAtomic(dest, data, 0644)) ++written;
  }
  return written;
}

}  // namespace brivo::hud

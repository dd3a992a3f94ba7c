#pragma once
// Writes the HUD pages built into the program into the HUD folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivo::hud {

// Embedded file: path below the page tree (e.g. "index.html") and content.
using EmbeddedFile = std::pair<std::string, std::string_view>;

// The HUD page tree built into the program: every file of assets/hud, by its
// path below that folder.
std::vector<EmbeddedFile> embeddedHudFiles();

// Files below the top folders logos, players, branding and mapshots are
// written only when missing (the user's media survive); every other file is
// replaced. Paths that would leave `hudDir` are skipped; errors are ignored.
// Returns how many files were written.
size_t hudExtractAssets(const std::filesystem::path& hudDir,
                        const std::vector<EmbeddedFile>& files);

}  // namespace brivo::hud

#pragma once
// Names for keeping a damaged file aside without replacing an earlier one.
#include <filesystem>
#include <string>
#include <system_error>

namespace brivo {

// The first name free beside `p`: p + ".illisible", then ".illisible.2" up to
// ".illisible.100"; empty when all are taken (a rename there could replace
// an earlier copy). Links count as taken.
inline std::filesystem::path freeAsideName(const std::filesystem::path& p) {
  std::error_code ec;
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path aside = p;
    aside += n == 1 ? std::string(".illisible") : ".illisible." + std::to_string(n);
    if (!std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) return aside;
  }
  return {};
}

}  // namespace brivo

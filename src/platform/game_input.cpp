#include "platform/game_input.h"

#include <algorithm>

namespace brivo::platform {

bool isGameExecutable(const std::string& path) {
  auto cut = path.find_last_of("/\\");
  std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return base == "cs2" || base == "cs2.exe";
}

}  // namespace brivo::platform

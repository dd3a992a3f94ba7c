#pragma once
// The highlights' control-server routes: the switch, generation and its
// progress, the card style, the avatar and preview images, the day reel,
// video serving, the broadcast commands and the highlight box page with its
// poll. Every route that changes something accepts POST only.
#include <filesystem>
#include <functional>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/status_values.h"
#include "highlights/reel.h"
#include "platform/platform.h"
#include "web/routes.h"

namespace brivo::highlights {

inline constexpr std::size_t kMaxSwitchBody = 4096;
inline constexpr std::size_t kMaxStyleBody = 65536;
inline constexpr std::size_t kMaxAvatarBody = 12582912;

struct HighlightRouteDeps {
  ReelMaker* maker = nullptr;
  Tracker* tracker = nullptr;
  ConfigStore* config = nullptr;
  std::filesystem::path configPath;  // config.json
  SecretCipher* cipher = nullptr;    // for the protected fields of config.json
  StatusValues* status = nullptr;
  platform::Opener* opener = nullptr;
  std::filesystem::path dataDir;  // an optional highlightbox.html
  std::filesystem::path hudDir;   // hl_avatar, hl_bg, hl_frame
  // The cropped frame image as PNG bytes; unset or an error: no preview.
  std::function<Result<std::string>()> framePng;
  LoggerPtr log;
};

// "a b/é" as "a+b%2F%C3%A9": a URL query component.
std::string queryEscape(std::string_view s);

void registerHighlightRoutes(web::Routes& routes, HighlightRouteDeps deps);

}  // namespace brivo::highlights

#pragma once
// Start-up steps around the application: the settings file, the filler test
// mode and the ffmpeg tool's settings.
#include <filesystem>

#include "app/shell.h"
#include "common/config.h"
#include "common/log.h"
#include "common/secret.h"
#include "relay/ffmpeg.h"

namespace brivo::app {

// Loads config.json (an unreadable one is kept as config.json.illisible and
// the defaults are used), then saves it at once; failures are logged.
Config loadStartupConfig(const std::filesystem::path& configPath, SecretCipher& secrets,
                         Logger& log);
// The -genfiller mode: renders the filler clip, prints its figures; the
// process's exit code.
int runGenFiller(const std::filesystem::path& dataDir, const Config& cfg, const Flags& flags,
                 LoggerPtr log);

// The ffmpeg tool's settings for this data directory (download pin from
// BRIVO_FFMPEG_SHA256).
relay::FFmpegOptions ffmpegOptions(const std::filesystem::path& dataDir);

}  // namespace brivo::app

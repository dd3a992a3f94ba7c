// Start-up steps that run before the application: the settings file and the
// filler test mode.
#include "app/startup.h"

#include "common/aside_name.h"
#include "common/files.h"
#include "companion/botremote.h"
#include "platform/fileio.h"
#include "relay/ffmpeg.h"
#include "relay/filler.h"

namespace brivo::app {
namespace fs = std::filesystem;

Config loadStartupConfig(const fs::path& configPath, SecretCipher& secrets, Logger& log) {
  Config cfg = defaultConfig();
  if (auto loaded = loadConfig(configPath, secrets, log); loaded) {
    cfg = *loaded;
  } else {
    log.warn("config.json absent ou illisible ({}) : valeurs par défaut.",
             loaded.error().message());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(configPath, ec))) {
      // It may hold the stream key: moved aside whole (a rename needs no
      // read access, and takes a folder as well), never replaced.
      // An earlier unreadable file kept aside is never replaced either.
      const fs::path aside = freeAsideName(configPath);
      if (aside.empty())
        ec = std::make_error_code(std::errc::file_exists);
      else
        fs::rename(configPath, aside, ec);
      if (ec) {
        log.error("config.json illisible laissé en place ({}) : il n'est pas remplacé.",
                  ec.message());
        // Nothing may write over it in this session either.
        cfg.savesRefused =
            "config.json illisible n'a pas pu être mis de côté : réglages non enregistrés";
        return cfg;
      }
      log.warn("config.json illisible conservé sous {}.", platform::pathText(aside.filename()));
    }
  }
  // Stored secrets that cannot be read now must stay readable by their own
  // key if it comes back: no new key is made in its place.
  if (!cfg.keptStreamKey.empty() || !cfg.keptRefreshToken.empty()) secrets.allowNewKey(false);
  if (auto s = saveConfig(cfg, configPath, secrets, &cfg); !s)
    log.error("Écriture de config.json impossible : {}", s.error().message());
  return cfg;
}

relay::FFmpegOptions ffmpegOptions(const fs::path& dataDir) {
  relay::FFmpegOptions f;
  f.dataDir = dataDir;
  f.downloadUrl = std::string(companion::kDefaultApiBase) + "/dl/ffmpeg.exe";
  if (const char* pin = std::getenv("BRIVO_FFMPEG_SHA256")) f.pinnedSha256 = pin;
  return f;
}

int runGenFiller(const fs::path& dataDir, const Config& cfg, const Flags& flags, LoggerPtr log) {
  relay::FFmpegTool ffmpeg(ffmpegOptions(dataDir), log);
  relay::RelayStatus status;
  ConfigStore config(cfg);
  relay::FillerServiceOptions fo;
  fo.dataDir = dataDir;
  relay::FillerService filler(status, config, ffmpeg, log, fo);
  return relay::runGenFillerMode(filler, cfg, flags.w, flags.h, flags.fps, *log);
}

}  // namespace brivo::app

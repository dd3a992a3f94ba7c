#pragma once
// The ffmpeg tool: where the program is found, how it is run (hidden child,
// argument list, standard output and error captured together) and the two
// probes the callers read from its output.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "platform/media_tools.h"
#include "platform/platform.h"

namespace brivo::relay {

struct FFmpegOptions {
  // Folder of Brivo's own program: the installer puts ffmpeg beside it.
  std::filesystem::path programDir = platform::programDir();
  // Folder holding the cached program (the data directory).
  std::filesystem::path dataDir;
  // File name of the cached program there.
  std::string bundledName = platform::kBundledFFmpegName;
  // Whether a missing program may be fetched from downloadUrl.
  bool allowDownload = platform::kFFmpegDownloadable;
  // The companion service's "/dl/ffmpeg.exe" address.
  std::string downloadUrl;
  // Lower-case hex SHA-256 the fetched (and the cached) program must have.
  // Empty: nothing is fetched, and the cached copy is taken on its size.
  std::string pinnedSha256;
};

// One run: the error (start failure, exit code, time limit) and the text.
struct FFmpegRun {
  Status status;
  std::string output;
};

struct MediaSize {
  int width = 0;
  int height = 0;
  bool found = false;
};
struct MediaRate {
  int fps = 0;
  bool found = false;
};

// Reads "…, 1920x1080 …" (first ", WxH" with 2 to 5 digits each).
MediaSize parseMediaResolution(std::string_view ffmpegOutput);
// Reads the first "<n> fps"; rounded (halves up) and kept within 24…120.
MediaRate parseMediaFPS(std::string_view ffmpegOutput);

// Lower-case hex SHA-256 of a file.
Result<std::string> sha256File(const std::filesystem::path& p);

// Fetches `url` into `dest` through "<dest>.part" and a rename. A status
// other than 200 fails with "HTTP <status>". With `expectedSha256`, the file
// is kept only when its digest matches.
Status downloadFile(const std::string& url, const std::filesystem::path& dest, Logger& log,
                    const std::string& expectedSha256 = {});

// How a run shares the machine: `background` runs ffmpeg at the lowest CPU
// priority (platform::ProcessOptions::background), for work nobody watches
// live (highlight renders) beside the game and OBS.
enum class FFmpegPriority { normal, background };

class FFmpegTool {
 public:
  FFmpegTool(FFmpegOptions opt, LoggerPtr log);

  // The program to run, resolved on the first call (later callers wait for
  // it, then get the cached answer): the one shipped beside Brivo, else the
  // cached copy in the data directory (each when larger than 1000000 bytes),
  // else ffmpeg from PATH, else (where allowed) a verified download;
  // "ffmpeg" when all fail.
  std::string ffmpegPath();

  // Runs ffmpeg with `args`; timeout 0 means none.
  FFmpegRun exec(const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                 FFmpegPriority priority = FFmpegPriority::normal);
  // Error: "ffmpeg : <run error>\n<output>".
  Status runFFmpeg(const std::vector<std::string>& args,
                   FFmpegPriority priority = FFmpegPriority::normal);

  // Probes with "ffmpeg -hide_banner -i <path>".
  MediaSize mediaResolution(const std::filesystem::path& path);
  MediaRate mediaFPS(const std::filesystem::path& path);

  // Kills every run in progress and refuses later ones ("arrêt en cours"):
  // the application is stopping. Any thread.
  void cancelAll();

 private:
  std::string resolveFFmpeg();
  std::string probe(const std::filesystem::path& path);

  FFmpegOptions opt_;
  LoggerPtr log_;
  std::mutex resolveMu_;                 // guards resolved_
  std::optional<std::string> resolved_;  // the answer of ffmpegPath(), once known
  std::stop_source cancel_;
};

}  // namespace brivo::relay

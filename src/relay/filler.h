#pragma once
// The filler clip: rendered by ffmpeg from a still image or a video into an
// FLV file in the stream's frame size and rate, read back into memory and
// published as RelayStatus::activeFiller for the delay buffer to loop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/result.h"
#include "common/task_group.h"
#include "relay/ffmpeg.h"
#include "relay/filler_clip.h"
#include "relay/status.h"

namespace brivo::relay {

inline constexpr const char* kFillerGeneratedName = "filler_generated.flv";
inline constexpr const char* kDefaultFillerName = "defaultfiller.png";

// True for .bmp .gif .jpg .jpeg .png .webp, in any case.
bool isImageFile(std::string_view path);

// Escapes a value for a filter option and quotes it for the filter graph:
// "C:/x" gives "'C\:/x'".
std::string quoteFilterValue(std::string_view value);
// Escapes text for drawtext's own expansion (backslash and percent), then
// quotes it like quoteFilterValue.
std::string quoteDrawtext(std::string_view text);

// "scale=…,pad=…,fps=…,format=yuv420p": fitted inside the frame, centred on
// black bars.
std::string fillerScaleFilter(int width, int height, int fps);
// ",drawtext=…": white text centred at 86 % of the height on a dark box.
std::string fillerTextFilter(const std::filesystem::path& font, std::string_view text, int height);
// The whole ffmpeg argument list for one render.
std::vector<std::string> fillerArgs(const std::filesystem::path& source,
                                    const std::filesystem::path& output, int fps,
                                    const std::string& filter);

inline constexpr std::chrono::milliseconds kFillerRenderTimeout = std::chrono::minutes(10);

struct FillerRender {
  std::filesystem::path source;
  std::filesystem::path output;
  int width = 1920;
  int height = 1080;
  int fps = 60;
  std::string text;  // empty: no overlay
  // Fonts tried for the text, first existing one wins.
  std::vector<std::filesystem::path> fonts = platform::overlayFontCandidates();
  // A source ffmpeg cannot decode makes a looped image run forever: the
  // render is stopped after this long.
  std::chrono::milliseconds timeout = kFillerRenderTimeout;
};

// Renders the clip. Errors: "source du filler introuvable (<path>) : <cause>",
// "ffmpeg a échoué : <run error>\n<output>". A missing font logs a warning and
// renders without text.
Status generateFiller(FFmpegTool& ff, Logger& log, const FillerRender& r);

// Configured size and rate, 0 meaning 1920, 1080 and 60.
struct FillerFormat {
  int width = 1920;
  int height = 1080;
  int fps = 60;
};
FillerFormat fillerFormat(const Config& c);

// Result of building a clip: the clip, or which step failed and why.
struct BuiltClip {
  enum class Stage { none, generate, read };
  FillerPtr clip;
  Stage failed = Stage::none;
  Error error;
  bool ok() const { return clip != nullptr; }
};

struct FillerServiceOptions {
  // Folder of filler_generated.flv, defaultfiller.png and relative sources.
  std::filesystem::path dataDir;
  std::vector<std::filesystem::path> fonts = platform::overlayFontCandidates();
  std::chrono::milliseconds renderTimeout = kFillerRenderTimeout;
};

// Owns the regeneration lock and counter. One per process, built by main; the
// destructor waits for the tasks it started.
class FillerService {
 public:
  FillerService(RelayStatus& st, const ConfigStore& cfg, FFmpegTool& ff, LoggerPtr log,
                FillerServiceOptions opt = {});
  ~FillerService();
  FillerService(const FillerService&) = delete;
  FillerService& operator=(const FillerService&) = delete;

  std::filesystem::path generatedPath() const { return opt_.dataDir / kFillerGeneratedName; }
  std::filesystem::path defaultImagePath() const { return opt_.dataDir / kDefaultFillerName; }
  // A name from the settings (relative to the data directory) as a path.
  std::filesystem::path dataPath(const std::string& name) const { return opt_.dataDir / name; }

  // The configured fillerFile when it names an existing file, else the
  // built-in image written to defaultfiller.png; empty when that write fails.
  std::filesystem::path fillerSource();
  // Writes the built-in image to defaultfiller.png (mode 0644).
  Status writeDefaultImage();

  // Renders `source` into filler_generated.flv and reads it back, holding
  // the regeneration lock throughout. Nothing is published.
  BuiltClip buildClip(const std::filesystem::path& source, const FillerFormat& fmt,
                      const std::string& text);
  // Same with the configured size and rate.
  BuiltClip buildClip(const std::filesystem::path& source, const std::string& text = {});

  // Schedules a regeneration with "Différé de <seconds> s" (no text at 0)
  // and returns at once; only the newest request publishes.
  void regenFillerForDelay(int seconds);

  // Start-up generation: picks the source (with its log lines) and starts
  // the task that renders it without text, publishes it and switches the
  // filler on. Returns at once.
  void startupFiller();

  // Blocks until every task started here has finished (tests, shutdown).
  void waitIdle();

  // Regeneration counter: bumped by each request; tests read it.
  std::uint64_t generation() const { return regenGen_.load(); }

 private:
  void startTask(std::function<void()> fn);
  void regenTask(std::uint64_t g, int seconds);
  BuiltClip buildClipLocked(const std::filesystem::path& source, const FillerFormat& fmt,
                            const std::string& text);  // regenMu_ held

  RelayStatus& st_;
  const ConfigStore& cfg_;
  FFmpegTool& ff_;
  LoggerPtr log_;
  FillerServiceOptions opt_;

  std::atomic<std::uint64_t> regenGen_{0};  // bumped by each regeneration request
  std::mutex regenMu_;                      // one render + read-back at a time

  TaskGroup tasks_;  // start-up render and regenerations
};

// The -genfiller test mode: renders cfg.fillerFile at the given size and
// rate without text, reads it back and logs its figures. Returns the exit
// status (0, or 1 after an error line).
int runGenFillerMode(FillerService& svc, const Config& cfg, int width, int height, int fps,
                     Logger& log);

}  // namespace brivo::relay

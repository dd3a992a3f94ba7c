#pragma once
// Reels: every captured play of the match rendered with its card into the
// montage reel and re-encoded bare into the raw reel, both joined in round
// order into today's folder; then every montage of the day joined into the
// day reel. Also the progress of a generation, the highlight box's command
// slot and the lookup of a video by name.
//
// One generation at a time: Progress::tryBegin() is the only door, taken by
// the panel's request and by the end of a match alike. A generation works on
// a copy of the play list and holds its files against a match reset. ffmpeg
// runs outside every lock. Every join writes beside its target and renames,
// so a failed join never destroys an earlier reel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/result.h"
#include "common/task_group.h"
#include "highlights/render.h"
#include "highlights/tracker.h"
#include "relay/ffmpeg.h"

namespace brivo::highlights {

class Progress {
 public:
  struct Snapshot {
    bool running = false;
    int cur = 0, total = 0;
    std::string label;
  };
  // Starts a generation unless one runs: cur and total 0, "Préparation…".
  bool tryBegin();
  // The same while already running: the next generation follows at once.
  void restart();
  void set(int total);
  // One step done; a non-empty label replaces the current one.
  void step(const std::string& label);
  // Not running any more, label "Terminé".
  void end();
  bool busy() const;
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;  // guards s_
  Snapshot s_;
};
// cur × 100 / total, at most 100; 0 while total is 0.
int progressPercent(const Progress::Snapshot& s);

// What the highlight box is told to do.
class CastSlot {
 public:
  struct Command {
    std::int64_t id = 0;
    std::string cmd, url;
  };
  void push(std::string cmd, std::string url);
  Command get() const;

 private:
  mutable std::mutex mu_;  // guards c_
  Command c_;
};

// Local date "yyyy-mm-dd" of `t`.
std::string dayName(std::chrono::system_clock::time_point t);
// The day folder of `t` below the highlights folder (not created).
std::filesystem::path dayDir(const std::filesystem::path& hlDir,
                             std::chrono::system_clock::time_point t);

// ffmpeg's concat list: one "file '<path>'" line per clip, backslashes as
// slashes, a quote in a path closed, escaped and reopened.
std::string concatList(const std::vector<std::filesystem::path>& clips);

// The file a video name stands for: "/"-separated, relative to the
// highlights folder (".." never leaves it), an ".mp4" name of any case, an
// existing regular file whose real location is inside the folder.
std::optional<std::filesystem::path> safeVideoPath(const std::filesystem::path& hlDir,
                                                   std::string_view name);
// `p` relative to the highlights folder with "/" separators; empty when it
// is not inside.
std::string relPath(const std::filesystem::path& hlDir, const std::filesystem::path& p);

struct ReelDeps {
  relay::FFmpegTool* ff = nullptr;
  std::filesystem::path hlDir;   // working files; day folders below it
  std::filesystem::path hudDir;  // the user's images (hl_avatar...)
  ConfigStore* config = nullptr;
  Clock* clock = nullptr;
  Tracker* tracker = nullptr;  // the plays, and holds on files
  TaskGroup* tasks = nullptr;  // where generations run
  LoggerPtr log;
};

class ReelMaker {
 public:
  explicit ReelMaker(ReelDeps d);

  // The panel's request: "aucun temps fort capturé" or "génération déjà en
  // cours", else a generation of the current plays is started on a task.
  Status requestGeneration();
  // The end of a match: one generation per match, started now, or as soon
  // as a running one ends. A requested generation never counts as it.
  void onGameOver();
  // A new match: its end will generate again.
  void onMatchReset();

  // One generation of `plays`, on the calling thread; the caller has taken
  // Progress::tryBegin() and ends it.
  void generate(std::vector<Play> plays);

  // Reels joined from `clips`: the play clips are rendered first.
  std::filesystem::path buildMontageReel(const std::vector<Play>& plays, int w, int h,
                                         std::int64_t stamp, const RenderStyle& st);
  // `copy`: the segments' packets are kept as they are (same size and one
  // encoder setup throughout), else every clip is scaled and encoded.
  std::filesystem::path buildRawReel(const std::vector<Play>& plays, int w, int h,
                                     std::int64_t stamp, const RenderStyle& st, bool copy = false);
  // Joins `clips` in order into `out` by stream copy, through a file beside
  // it; `tag` (when set) is stored as the file's comment.
  Status concat(const std::vector<std::filesystem::path>& clips, const std::filesystem::path& out,
                const std::string& tag = {});
  // Every montage of today, oldest first, into "journee_<date>.mp4";
  // "aucun récap du jour" when there is none.
  Result<std::filesystem::path> buildDayReel();
  // Today's day reel, empty when none.
  std::filesystem::path latestDayReel() const;

  Progress& progress() { return progress_; }
  CastSlot& cast() { return cast_; }
  const std::filesystem::path& dir() const { return d_.hlDir; }

 private:
  void startTask(std::vector<Play> plays);
  void runGenerations(std::vector<Play> plays);
  std::string formatTag(int w, int h, FrameRate fps, const std::string& quality) const;

  ReelDeps d_;
  Progress progress_;
  CastSlot cast_;
  std::mutex mu_;             // guards the two flags
  bool generated_ = false;    // this match's end-of-match generation ran or runs
  bool autoPending_ = false;  // the match ended while another generation ran
};

}  // namespace brivo::highlights

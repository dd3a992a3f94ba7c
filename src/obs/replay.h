#pragma once
// Instant replays: OBS saves its replay buffer on request, Brivo keeps the
// file it reported as the pending replay, which the HUD page plays at the
// next freeze time through /replay/video and then clears.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/result.h"
#include "obs/client.h"

namespace brivo::obs {

// True when `p` is a regular file (not a link) whose extension is one OBS
// records to (mkv, mp4, mov, flv, ts).
bool isReplayVideo(const std::filesystem::path& p);

class Replay {
 public:
  // `settle`: the wait between the save and the question for the file, the
  // time OBS needs to write it.
  Replay(ObsClient& obs, LoggerPtr log, std::function<void()> onChange,
         std::chrono::milliseconds settle = std::chrono::milliseconds(800));

  // SaveReplayBuffer, then GetLastReplayBufferReplay; the reported file
  // becomes pending when it is a video file. The error of OBS, or
  // "chemin du replay introuvable".
  Status save();
  void clear();
  bool hasPending() const;
  // The pending file while it is still a video file.
  std::optional<std::filesystem::path> pending() const;

 private:
  ObsClient& obs_;
  const LoggerPtr log_;
  const std::function<void()> onChange_;
  const std::chrono::milliseconds settle_;
  mutable std::mutex mu_;  // guards pending_
  std::filesystem::path pending_;
};

}  // namespace brivo::obs
